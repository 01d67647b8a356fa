; qrcode: levels by name and the errors. The images themselves are read back by a scanner
; in the unit tests.
; (t expr) prints the expression, "=>", and its value, or (error "text") when it fails.
(define t (macro (e) (println (quote e) "=>" (catch (lambda (x) (cons (quote error) (cons x ()))) e))))

(define hello (qrcode "hello"))
(t (eq hello (qrcode "hello" "medium")))
(t (eq hello (qrcode "hello" "nonsense")))
(t (eq hello (qrcode "hello" "medium" 3 (car (quote ())))))
(t (eq hello (qrcode "hello" "low")))
(t (eq (qrcode "hello" "HIGH") (qrcode "hello" "high")))
(t (eq (qrcode "hello" "high") (qrcode "hello" "highest")))
(t (eq (qrcode "hello" "Highest") (qrcode "hello" "HIGHEST")))
(t (eq hello (qrcode "hellO")))
(t (qrcode ""))
(t (qrcode "hello" 3))
(t (qrcode 3))
(t (qrcode (car (quote ()))))
(t (qrcode))
