; (t expr) prints the expression, "=>", and its value, or (error "text") when it fails.
; Server addresses show as HTTP, HTTPS and WS, the scratch folder as TMP.
(define (scrub v)
  (if (eq (type v) "string")
    (replace (replace (replace (replace (replace v https-base "HTTPS") http-base "HTTP") ws-base "WS")
               (+ "127.0.0.1:" (list-ref server-ports 2)) "127.0.0.1:WSPORT")
      (environ "LOAM_TEST_TMP") "TMP")
    v))
(define t (macro (e) (println (quote e) "=>" (scrub (catch (lambda (x) (cons (quote error) (cons (scrub x) ()))) e)))))
; The line of an /echo answer for one request header ("" when it was not sent).
(define (echoed text name) (find text (+ "(?mi)^" name ":.*$")))
; The first line of a call's error, without the trace below it.
(define first-line (macro (e) (car (lines (catch e)))))
