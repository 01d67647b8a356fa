; (t expr) prints the expression, "=>", and its value, or (error "text") when it fails.
; (j text) is text with every ' turned into a double quote, to write JSON in strings.
(define t (macro (e) (println (quote e) "=>" (catch (lambda (x) (cons (quote error) (cons x ()))) e))))
(define (j text) (replace text "'" (rune 34)))
