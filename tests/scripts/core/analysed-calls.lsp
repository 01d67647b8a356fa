; A function's body is analysed on its second call. Every case here calls a function
; before and after the change that must be noticed, and the two must agree with what
; evaluating the body as written gives.

; Redefinition after the first calls: callers see the new function.
(define (g) 1)
(define (f) (g))
(println "redefine" (f) (f) (f))
(update (g) (+ 1 1))
(println "update form" (f))
(update g (lambda () 3))
(println "update value" (f))

; A later define in a scope between the function and the binding it found shadows it.
(define k "script")
(define kept nil)
(block
  (define (get) k)
  (update kept get)
  (println "shadow before" (get) (get) (get))
  (define k "block")
  (println "shadow after" (get)))
(println "shadow kept" (kept))

; Shadowing a built-in or a core form later: the direct paths give way.
(define (plus a b) (+ a b))
(define (pick t) (if t "yes" "no"))
(println "built-ins" (plus 5 2) (plus 5 2) (pick 1) (pick ()) (pick 1))
(block
  (define (plus2 a b) (+ a b))
  (define (pick2 t) (if t "yes" "no"))
  (println "block built-ins" (plus2 5 2) (plus2 5 2) (pick2 1) (pick2 1))
  (define + (lambda (a b) (* a b)))
  (define if (lambda (t a b) "shadowed if"))
  (println "block shadowed" (plus2 5 2) (pick2 1) (plus 5 2) (pick 1)))

; A macro that defines in its caller's scope, and eval of data that defines there.
(define def-x (macro (v) (define x v)))
(define x "script x")
(define (use flag) (if flag (def-x "call x")) x)
(println "macro" (use ()) (use ()) (use 1) (use ()))
(define y "script y")
(define (ev flag) (if flag (eval (quote (define y "call y")))) y)
(println "eval" (ev ()) (ev ()) (ev 1) (ev ()))

; A function that calls itself with a body that defines a name it also reads from outside.
(define z "outer z")
(define (nest n) (if (> n 0) (begin (define z n) (list z (nest (- n 1)))) z))
(println "nested" (nest 2) (nest 2) (nest 0))

; Parameters named like built-ins and forms, self, defer, rest, missing and extra arguments.
(define (shadow-params if + quote) (list if + quote))
(println "params" (shadow-params 1 2 3) (shadow-params 1 2 3) (shadow-params 4))
(define fact (lambda (n) (if (< n 2) 1 (* n (self (- n 1))))))
(println "self" (fact 5) (fact 6))
(define (deferring v) (defer (println "deferred" v)) (+ v 1))
(println "defer" (deferring 1) (deferring 2))
(define (rest a ...more) (list a more))
(println "rest" (rest 1) (rest 1 2 3) (rest 1 2 3))
(define (two a b) (list a b))
(println "missing" (two 1) (two 1) (two))
(println "extra" (two 1 2 (println "evaluated")) (two 1 2 (println "evaluated")))

; Operators on values that are not two ints give what the built-in gives.
(define (add a b) (+ a b))
(define (less a b) (< a b))
(define (same a b) (== a b))
(println "ints" (add 1 2) (add 1 2) (less 1 2) (same 3 3))
(println "mixed" (add 1.5 2) (add "a" "b") (add '(1) '(2)) (add (quote (x)) (quote (y))))
(println "compare" (less "a" "b") (less 2 1.5) (same '(1 2) '(1 2)) (same 1 1.0))
(println (catch (add 1 "x")))
(println (catch (less car 1)))

; Errors keep their traces and context lines.
(define (bad v) (+ v unbound-name))
(println (catch (bad 1)))
(println (catch (bad 1)))
(define (deep v) (if v (car v) (bad v)))
(println (catch (deep ())))
(println (catch (deep ())))
(define (not-callable) (5 1))
(println (catch (not-callable)))
(println (catch (not-callable)))

; A binding updated by another task while a loop and a recursion keep reading it.
(define flag 0)
(define (read-flag) flag)
(define (poll n) (if (== (read-flag) 0) (begin (sleep 1) (poll (+ n 1))) "polled"))
(define (spin) (define n 0) (for (== flag 0) (update n (+ n 1)) (sleep 1)) "spun")
(go (begin (sleep 30) (update flag 1)))
(println (poll 0) (spin))

; Loops run their passes through analysed expressions after the first few.
(define lk "script k")
(for x '(1 2 3 4 5) (if (== x 4) (define lk "pass k")) (print lk "; "))
(println)
(for x '(1 2 3 4) (update x (* x 10)) (print x ""))
(println)
(define seen '())
(for x '(1 2 3 4) (update seen (cons (+ x 0.5) seen)))
(println "seen" seen)
(define i 0)
(for (< i 4) (define here i) (update i (+ here 1)) (print i ""))
(println)
(println "loop error" (catch (for x '(1 2 3 4) (if (== x 4) (car x)))))
; Update targets and operands found through their caches give way to a binding a pass
; makes, and the next pass starts without it; a pass that hands out its scope gets a new one.
(define t 0)
(define j 0)
(for (< j 5) (if (== j 3) (define t 100)) (update t (+ t 1)) (print t "") (update j (+ j 1)))
(println "| t" t)
(define fs '())
(define pk 0)
(for (< pk 4) (define kk pk) (update fs (cons (lambda () kk) fs)) (update pk (+ pk 1)))
(println "pass closures" (map (lambda (f) (f)) fs))
; A define made in an enclosing pass's scope by a task while an inner loop runs.
(define rounds 0)
(for (< rounds 1)
  (go (begin (sleep 20) (define lk "outer pass k")))
  (for (== lk "script k") (sleep 1))
  (println "enclosing" lk)
  (update rounds 1))
(println "after" lk)

; An `if` whose test is a comparison, or `not` of one, decides on two ints directly; the
; test's forms still give way when shadowed, and other operands and errors go as written.
(define (sign n) (if (< n 0) "neg" (if (not (> n 0)) "zero" "pos")))
(define (below a b) (if (not (< a b)) "no" "yes"))
(println "if-compare" (sign -1) (sign 0) (sign 5) (below 1 2) (below 2 1))
(println "if-compare values" (below 1.5 2) (below "b" "a") (below 2 1.5) (sign 0.0))
(println (catch (below car 1)))
(println (catch (sign "x")))
(define (nested-error v) (if (not (< (car v) 1)) "big" "small"))
(println (catch (nested-error 5)))
(println (catch (nested-error 5)))
(block
  (define (sign2 n) (if (< n 0) "neg" (if (not (> n 0)) "zero" "pos")))
  (println "block if-compare" (sign2 -1) (sign2 0) (sign2 3))
  (define not (lambda (v) "shadowed not"))
  (println "not shadowed" (sign2 0) (sign2 3))
  (define < (lambda (a b) "shadowed <"))
  (println "< shadowed" (sign2 -1) (sign2 5)))

; A built-in's arguments in an analysed body see later definitions as written.
(define lv "script lv")
(define (wrap) (cons lv (list lv)))
(block
  (define (wrap2) (cons lv (list lv)))
  (println "native args" (wrap2) (wrap2) (wrap))
  (define lv "block lv")
  (println "native args after" (wrap2) (wrap)))
(define (args-error) (cons unbound-lv '()))
(println (catch (args-error)))
(println (catch (args-error)))

; The int remainder runs directly on two ints; the rest goes to the built-in.
(define (rem a b) (% a b))
(println "rem" (rem 7 3) (rem 7 3) (rem -7 3) (rem 7 -3) (rem 7 -1) (rem (* (* 1073741824 1073741824) -8) -1))
(println (catch (rem 7 0)))
(println (catch (rem 7.5 2)))

; Functions made by the same lambda expression share its analysis; each keeps its own
; closure, rest parameters and errors.
(define (adder n) (lambda (v) (+ n v)))
(define adders (map adder '(1 2 3 4)))
(println "adders" (map (lambda (f) (f 10)) adders) ((adder 5) 1) ((adder 6) 1))
(define (maker) (lambda (a ...more) (list a more self)))
(println "rest lambda" (take 2 ((maker) 1 2 3)) (take 2 ((maker) 1)) (take 2 ((maker))))
; A name read from the scope the function was made in, which holds it in another place
; from one call of its maker to the next.
(define b "script b")
(define (mk flag) (if flag (define a 1)) (define b (if flag "b1" "b2")) (lambda () b))
(println "maker scopes" (map (lambda (fl) ((mk fl))) '(1 () 1 () () 1)))
(define (mk2 flag) (if flag (define b "own b")) (lambda () b))
(println "maker shadows" (map (lambda (fl) ((mk2 fl))) '(1 () 1 () () 1)))
(define (bad-maker) (lambda (1) 1))
(println (catch (bad-maker)))
(println (catch (bad-maker)))
(define (lambda-err) ((lambda (v) (car v)) 5))
(println (catch (lambda-err)))
(println (catch (lambda-err)))
(block
  (define (make-l) (lambda (v) (* v 2)))
  (println "lambda" ((make-l) 4) ((make-l) 4) ((make-l) 4))
  (define lambda (macro (p b) (quote shadowed)))
  (println "lambda shadowed" (make-l)))

; Dictionary calls and the list built-ins evaluate in the calling scope without keeping it;
; a function made there keeps it, and later calls do not take it over.
(define store (dict))
(define (keep-in k v) (store k (lambda () v)) (map (lambda (x) (+ x v)) '(1 2)))
(keep-in "a" 10)
(keep-in "b" 20)
(keep-in "c" 30)
(println "kept closures" ((store "a")) ((store "b")) ((store "c")) (keep-in "d" 1))

; A parameter that a task started in the call updates: the call reads the task's value.
(define (task-param p)
  (define done (chan 1))
  (go (begin (update p (+ p 7)) (done 1)))
  (done)
  (list p (* p 2)))
(println "task param" (task-param 1) (task-param 2) (task-param 3))

; An update that steps its own name by + or - reads the binding it rebinds once; other
; values go to the built-in, errors name both forms, and the operand runs after the name
; is read, as written.
(define acc 0)
(define step 1)
(define si 0)
(for (< si 6) (if (== si 3) (update step 0.5)) (update acc (+ acc step)) (update si (+ si 1)))
(println "step" acc)
(define (countdown n) (for (> n 0) (update n (- n 1))) n)
(println "countdown" (countdown 5) (countdown 7) (countdown 2.5))
(define (step-error v) (update v (+ v (car v))) v)
(println (catch (step-error 5)))
(println (catch (step-error 5)))
(define (step-type v) (update v (- v "a")))
(println (catch (step-type 5)))
(println (catch (step-type 5)))
(define zz 1)
(define (bump) (update zz 100) 1)
(define zk 0)
(for (< zk 4) (update zz (+ zz (bump))) (update zk (+ zk 1)))
(println "operand order" zz)
(block
  (define n2 0)
  (define (inc) (update n2 (+ n2 1)))
  (inc)
  (inc)
  (inc)
  (define + (lambda (a b) (list a b)))
  (inc)
  (println "plus shadowed" n2))

; A dictionary called from an analysed body: reads, stores, removals and key lists give
; what the call as written gives, and so do its errors.
(define dd (dict))
(define (dict-ops k v) (list (dd k v) (dd k) (dd k nil) (dd k) (dd)))
(println "dict ops" (dict-ops 1 "one") (dict-ops "s" 2.5) (dict-ops 2.5 7))
(define (dict-bad k) (dd k 1))
(println (catch (dict-bad '(1))))
(println (catch (dict-bad '(1))))
(define (dict-three) (dd 1 2 (car 5)))
(println (catch (dict-three)))
(println (catch (dict-three)))
(define (dict-four) (dd 1 2 3))
(println (catch (dict-four)))
(println (catch (dict-four)))
(define (dict-operand) (dd (car 5)))
(println (catch (dict-operand)))
(println (catch (dict-operand)))
