#!/usr/bin/env loam
; An interactive console: type expressions, see their values.
;
; Lines are gathered until their parentheses balance, then evaluated together. Errors are
; printed and the console goes on; Ctrl-C drops a half-typed expression; Ctrl-D (or the
; end of piped input) leaves. History is kept in repl_history.tmp in the temporary
; directory, and editing is vi-style (Esc for commands, i to insert).
;
; Inputs are evaluated in the console's own scope, so definitions stay for the next ones.
; That is why the loop below is a macro that calls itself: a macro's body runs in the scope
; it is called from, while every pass of `for` would get a fresh scope of its own. The price:
; each input deepens the stack a little, so after some 6,000 inputs the session ends with a
; stack-overflow error.

(define newline (rune 10))

; Whether a text holds whole expressions: no unclosed parenthesis or string literal.
(define (complete? text)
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

; The error text without its last line, which only names the console's own (eval pending).
(define (without-last-line text) (join (but-last (lines text)) newline))

(define (console config read-line)
  (begin
    (config "prompt" ">> ")
    (define pending "")
    (define running 1)
    (define got ())
    (define line "")
    (define failed ())
    (define value ())
    (define (stop-or-drop e)
      (begin
        (update got ())
        (if (eq (car (lines e)) "EOF") (update running ()) (update pending ""))))
    (define (report e)
      (begin
        (update failed 1)
        (println (+ "ERROR: " (without-last-line e)))))
    (define step
      (macro ()
        (begin
          (update got 1)
          (update line (catch stop-or-drop (read-line)))
          (if got (update pending (+ pending line newline)) ())
          (if (and got (complete? pending))
            (begin
              (update failed ())
              (update value (catch report (eval pending)))
              (update pending "")
              (if (or failed (eq (type value) "nil")) () (println (dump value))))
            ())
          (if running (step) ()))))
    (step)))

(repl console)
