; Call scopes are reused by later calls only when nothing kept them: every way a scope can
; outlive its call keeps it intact while other calls run.
(define (churn k) (if (< k 1) 0 (+ 1 (churn (- k 1)))))

; A closure over the parameters.
(define (make-adder n) (lambda (x) (+ x n)))
(define add5 (make-adder 5))
(define add7 (make-adder 7))
(churn 50)
(println "closures" (add5 1) (add7 1))

; A closure made in a scope inside the call (a loop pass) sees the loop name and the parameter.
(define (last-thunk n)
  (define kept nil)
  (for x (list 1 2 3) (update kept (lambda () (+ (* 10 x) n))))
  kept)
(define thunk (last-thunk 4))
(churn 50)
(println "inner scope" (thunk))

; A macro that defines in its caller's scope a function over the caller's parameter.
(define def-getter (macro (name) (define name (lambda () n))))
(define (with-getter n) (def-getter got) got)
(define getter (with-getter 3))
(churn 50)
(println "macro" (getter))

; The defer of a finished call queues on that call, never on a later one.
(define (leak-defer) defer)
(define stale-defer (leak-defer))
(define (later) (stale-defer (println "must not print")) "later done")
(println (later))

; A task started in a call reads the parameter after the call has returned.
(define results (chan 1))
(define (start v) (go (begin (sleep 20) (results v))) 0)
(start 42)
(churn 50)
(println "task" (results))

; Calls that run nothing capturing still reuse and still see their own arguments.
(define (pair a b) (list a b))
(println "values" (pair 1 2) (pair "x" (pair 3 4)) (churn 200))

; A call's scope serves the next call at its depth: what the last one bound there (inline or
; past its room) and deferred there is gone, and a deep recursion, past the calls that reuse
; scopes, still reads its own parameters after its inner calls return.
(define seen "outer seen")
(define (binds-many flag)
  (if flag (begin (define seen "inner seen") (define s1 1) (define s2 2) (define s3 3)
                  (define s4 4) (define s5 5) (define s6 6) (define s7 7) (define s8 8)
                  (define s9 9)))
  (list seen (catch s9)))
(define (reads-seen v) (list v seen (catch s9)))
(println "rebound" (binds-many 1) (reads-seen 1) (binds-many ()) (reads-seen 2))
(define (defers-once v) (if v (defer (println "deferred once" v))) v)
(println "defers" (defers-once 1) (defers-once ()) (defers-once ()))
(define (keeps-own k) (if (< k 1) 0 (begin (keeps-own (- k 1)) (pair 0 0) k)))
(println "deep" (keeps-own 300) (keeps-own 300))
(define (outer-arg a) (catch (pair (car 5) 1)) (pair 9 9) a)
(println "failed argument" (outer-arg 1) (outer-arg 2) (outer-arg 3))
