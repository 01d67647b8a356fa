; An unbound symbol inside a function: the message, then one line per failed call.
(define (f x) (+ x y))
(println "before")
(f 1)
(println "never")
