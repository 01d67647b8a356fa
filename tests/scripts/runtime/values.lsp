#!/usr/bin/env loam
; Constants, folds and built-ins evaluate to themselves; the last line has no line feed.
(println 5 "x" 2.5 () '(a b) car (quote '(1)))
(println (eval (quote '(1 2))) (eval "(cons 1 '(2)) (car '(3 4))") (eval ""))
(println ((lambda (x) (car (cons x (quote ())))) println) (eq 1 1.0) (atom "") (cdr '(1)))
(println "nested: \"quotes\" stay" '("s" 1.0))
(println (eq version (eval (quote version))) (atom version))
