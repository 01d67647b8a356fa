; Calls and operators whose analysed nodes take shortcuts by the kind of their operands and
; of the function called. Each case calls a function before and after the change that must
; be noticed; the two must agree with what evaluating the body as written gives.

; A call with one to three arguments binds them straight into a frame when its head is a
; function of as many plain parameters; any other head (one changed after analysis too)
; takes the general way, with the same values, errors and context lines.
(define (one a) (list a))
(define (calls-one v) (one v))
(println "fixed" (calls-one 1) (calls-one 2) (calls-one 3))
(update one (lambda (a b) (list a b)))
(println "fewer arguments" (calls-one 4) (calls-one 5))
(update one (lambda (...r) r))
(println "rest" (calls-one 6) (calls-one 7))
(update one list)
(println "built-in" (calls-one 8) (calls-one 9))
(update one (macro (x) (quote (quote expanded))))
(println "macro" (calls-one 10) (calls-one 11))
(update one 12)
(println (catch (calls-one 13)))
(update one (lambda (a) (car a)))
(println (catch (calls-one 14)))
(println (catch (calls-one 15)))
(define (three a b c) (list c b a))
(define (bad-second) (three 1 (car 2) (println "not evaluated")))
(println (catch (bad-second)))
(println (catch (bad-second)))
(define (order) (three (print "a") (print "b") (print "c")))
(println " order" (order) (order))
(define (fixed-deep k) (if (< k 1) 0 (+ 1 (fixed-deep (- k 1)))))
(println "fixed deep" (fixed-deep 1000) (fixed-deep 1000))

; An int constant beside an operand of any other kind: only the other one is tested.
(define (dec v) (- v 1))
(define (small v) (if (< 2 v) "big" "small"))
(define (rem3 v) (% 7 v))
(define (dec-half v) (- v 0.5))
(println "int constant" (dec 5) (dec 5) (dec 2.5) (small 1) (small 5) (small 2.5)
         (dec-half 2) (dec-half 2))
(println (catch (dec "s")))
(println (catch (small "s")))
(println "int constant rem" (rem3 2) (rem3 2) (catch (rem3 0)) (catch (rem3 2.5)))
