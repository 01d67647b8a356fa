#!/usr/bin/env loam
; An interactive console: type expressions, see their values.
;
; Lines are gathered until their parentheses balance, then evaluated together. Errors are
; printed and the console goes on. Ctrl-C drops a half-typed expression, and during an
; evaluation it interrupts that evaluation (a long `sleep`, a loop that never ends): the
; console reports "Evaluation interrupted" and goes on with every definition kept. Ctrl-D
; (or the end of piped input) leaves; piped input gets no prompts. History is kept in
; repl_history.tmp in the temporary directory. Editing is the usual kind (arrows, backspace,
; Ctrl-A and Ctrl-E, Up for the previous line); type (config "vim-mode" "on") for vi-style
; editing (Esc for commands, i to insert). `loam -i` runs this same console.
;
; Inputs are evaluated one after another in one scope of their own, so definitions stay for
; the next ones, and the session may last as long as its user types. Both needs rule out
; the obvious loops: every pass of `for` gets a fresh scope, and a function or macro that
; calls itself deepens the stack with each input. But `for-each` applies a macro in the
; scope it is called from, element after element, and a macro's body runs in that scope
; too. So the loop is `for-each` of the one-input macro over a list of a thousand elements,
; inside `for-each` of a macro over the same list: a million inputs per round, each round
; one level deeper than the last. The end of input ends it with an error.
;
; The console's own names start with "console-", so definitions typed in rarely meet them.

(define console-newline (rune 10))

; Whether a text holds whole expressions: no unclosed parenthesis or string literal.
(define (console-complete? text)
  (begin
    (define depth 0)
    (define in-string ())
    (define escaped ())
    (for b (bytes text)
      (cond
        (escaped (update escaped ()))
        (in-string (cond ((== b 92) (update escaped 1)) ((== b 34) (update in-string ()))))
        ((== b 34) (update in-string 1))
        ((== b 40) (update depth (+ depth 1)))
        ((== b 41) (update depth (- depth 1)))))
    (and (<= depth 0) (not in-string))))

; The first line of an error text: "EOF" and "Interrupt" from read-line.
(define (console-first-line text) (car (lines text)))

(define (console config read-line)
  (begin
    (config "prompt" ">> ")
    (define console-text "")
    (define console-failed ())
    ; Ctrl-C gives () in place of a line; the end of input, or a failure to read, ends the
    ; session by raising past every loop.
    (define (console-interrupted e)
      (if (eq (console-first-line e) "Interrupt") () (raise e)))
    ; Reads lines until they hold whole expressions, and keeps them in console-text.
    (define (console-read)
      (begin
        (define text "")
        (define done ())
        (for (not done)
          (define line (catch console-interrupted (read-line)))
          (if (eq (type line) "string")
            (begin
              (update text (+ text line console-newline))
              (update done (console-complete? text)))
            (update text "")))
        (update console-failed ())
        (update console-text text)))
    ; An error is shown without its last line, which only names the console's own eval.
    ; An interrupt is reported on a line of its own, after the terminal's "^C".
    (define (console-report e)
      (begin
        (update console-failed 1)
        (if (eq (console-first-line e) "Evaluation interrupted") (println ""))
        (println (+ "ERROR: " (join (but-last (lines e)) console-newline)))))
    (define (console-show value)
      (if (or console-failed (eq (type value) "nil")) () (println (dump value))))

    ; One input, evaluated where the macro is applied: the session's scope.
    (define console-input
      (macro (_)
        (begin
          (console-read)
          (console-show (catch console-report (eval console-text))))))
    (define console-thousand ())
    (for (< (count console-thousand) 1000)
      (update console-thousand (cons 0 console-thousand)))
    (define console-inputs (macro (_) (for-each console-input console-thousand)))
    (define console-rounds
      (macro ()
        (begin
          (for-each console-inputs console-thousand)
          (console-rounds))))
    (catch
      (lambda (e) (if (eq (console-first-line e) "EOF") () (println (+ "ERROR: " e))))
      (block (console-rounds)))))

(repl console)
