; Shared by the core tests: (t expr) prints the expression, "=>", and its value, or
; (error "text") with the full error text when it fails.
(define t (macro (e) (println (quote e) "=>" (catch (lambda (x) (cons (quote error) (cons x ()))) e))))
