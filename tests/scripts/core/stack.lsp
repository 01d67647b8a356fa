; Runaway recursion fails with an error that catch stops; the interpreter goes on.
(define (deep n) (cons 1 (deep n)))
(println (catch (lambda (e) "overflow caught") (deep 1)))
(println (catch (lambda (e) "anonymous overflow caught") ((lambda () (self)))))
(define m (macro (x) (m x)))
(println (catch (lambda (e) "macro overflow caught") (m 1)))

; The trace keeps the innermost calls and ends with one "..." line once it is long.
(define trace (lines (catch (deep 1))))
(println (car trace))
(println (car (cdr trace)))
(println (car (reverse trace)))
(println (< (length trace) 5000))

; Background tasks have stacks of their own; the guard covers them too.
(define done (chan))
(go (done (catch (lambda (e) "overflow caught in a task") (deep 1))))
(println (done))
(println "still running")
