; Runaway recursion fails with an error that catch stops; the interpreter goes on.
(define (deep n) (cons 1 (deep n)))
(println (catch (lambda (e) "overflow caught") (deep 1)))
(println (catch (lambda (e) "anonymous overflow caught") ((lambda () (self)))))
(define m (macro (x) (m x)))
(println (catch (lambda (e) "macro overflow caught") (m 1)))
(println "still running")
; Background tasks have smaller stacks; the guard covers them too.
(define done (chan))
(go (done (catch (lambda (e) "overflow caught in a task") (deep 1))))
(println (done))
