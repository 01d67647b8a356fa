; The shared (t expr) of the script tests, and (j text): text with every ' turned into a
; double quote, to write JSON in strings.
(import "../lib/check")
(define (j text) (replace text "'" (rune 34)))
