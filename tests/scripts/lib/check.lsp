; Shared by the script tests: (t expr) prints the expression, "=>", and its value, or
; (error "text") with the full error text when it fails. Values and error texts pass
; through scrub, which a group's own lib/check.lsp may replace (update scrub ...) to show
; paths and addresses that change from run to run by fixed names.
(define (scrub v) v)
(define t (macro (e) (println (quote e) "=>" (scrub (catch (lambda (x) (cons (quote error) (cons (scrub x) ()))) e)))))
