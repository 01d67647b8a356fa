(println "before")
((lambda (x) (car x)) 5)
(println "never")
