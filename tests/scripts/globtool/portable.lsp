; glob with what every system has: relative and absolute bases (a drive letter on
; Windows), both separators, "**", and a base that is itself a result of glob.
(import "lib/check")
(define (tail paths) (map (lambda (p) (find p "[^/]+/[^/]+$")) paths))
(t (tail (glob "fixtures/*.txt")))
(t (tail (glob "fixtures" "{only,other}.txt")))
(t (tail (glob "." "**/*.txt")))
(t (tail (glob (+ "fixtures" (rune 92) "o*.txt"))))
(t (tail (glob "fixtures/")))
(define absolute (car (glob "fixtures/")))
(t (tail (glob absolute "*.txt")))
(t (tail (glob absolute "../fixtures/*.txt")))
(t (glob "fixtures" "*.log"))
