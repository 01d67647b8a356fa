; (t expr) prints the expression, "=>", and its value, or (error "text") with the full error
; text when it fails. The scratch directory's path is shown as TMP in strings and errors.
(define (scrub v) (if (eq (type v) "string") (replace v (environ "LOAM_TEST_TMP") "TMP") v))
(define t (macro (e) (println (quote e) "=>" (scrub (catch (lambda (x) (cons (quote error) (cons (scrub x) ()))) e)))))
