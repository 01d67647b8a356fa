; Deep and large input: parsing, querying and writing fail cleanly or succeed.
(import "lib/check")

; The first `size` bytes of text repeated.
(define (repeat text size)
  (define out text)
  (for (< (length out) size) (update out (join (list out out) "")))
  (substring out 0 size))

(println "-- nesting")
(define deep (json-parse (join (list (repeat "[" 5000) (repeat "]" 5000)) "")))
(t (length (deep)))
(t (length (json-stringify (deep))))
; The error repeats the whole input: show its start only.
(define (head x) (substring x 0 60))
(t (catch head (json-parse (repeat "[" 200000))))
(t (catch head (json-parse (join (list (repeat "[" 20000) (repeat "]" 20000)) ""))))
(define objects (json-parse (join (list (repeat (j "{'a':") 45000) "1" (repeat "}" 9000)) "")))
(t (length (json-stringify objects)))
(t (json-stringify (objects (repeat "a." 17998))))
(t (length (json-stringify (objects))))

(println "-- size")
(define wide (json-parse (join (list "[" (repeat "1," 2000000) "1]") "")))
(t (length (wide)))
(t (wide "[1000000]"))
(t (length (json-stringify (wide))))
(t (length (json-stringify (wide) 2)))
(define long (json-parse (join (list (j "'") (repeat "x" 5000000) (j "'")) "")))
(t (length (long)))
