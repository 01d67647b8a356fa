; and/or stop early; false results are the empty list.
(println "and" (and) (and 1 2) (and 1 0 (undefined-fn)) (list (and "" 1)))
(println "or" (or) (or 0 "" 3) (list (or 0 "")) (or 0.0) (or (nil) 5 (undefined-fn)))
(println "xor" (xor 1 0) (list (xor 0 "x")) (xor 1 2) (xor 0 ""))
(println "not" (not ()) (not 0.0) (not "0") (not (quote a)) (not (nil)) (not car))
