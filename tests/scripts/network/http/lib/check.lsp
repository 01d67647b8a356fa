; The shared (t expr) of the script tests, with server addresses shown as HTTP, HTTPS and
; WS and the scratch folder as TMP.
(import "../../lib/check")
(update scrub
  (lambda (v)
    (if (eq (type v) "string")
      (replace (replace (replace (replace (replace v https-base "HTTPS") http-base "HTTP") ws-base "WS")
                 (+ "127.0.0.1:" (list-ref server-ports 2)) "127.0.0.1:WSPORT")
        (environ "LOAM_TEST_TMP") "TMP")
      v)))
; The line of an /echo answer for one request header ("" when it was not sent).
(define (echoed text name) (find text (+ "(?mi)^" name ":.*$")))
; The first line of a call's error, without the trace below it.
(define first-line (macro (e) (car (lines (catch e)))))
