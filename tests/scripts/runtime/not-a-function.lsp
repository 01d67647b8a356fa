(println (quote (1 2 3)) "is data")
((lambda () (1 2 3)))
