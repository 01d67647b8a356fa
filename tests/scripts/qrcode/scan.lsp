; qrcode images: their size from the PNG header, their content read back by a scanner
; (lib/scanner.py, which the test driver starts beside the test).
(define scanner (+ "http://127.0.0.1:" (environ "LOAM_TEST_SERVER") "/scan"))

; The width and height in the PNG header, as two lists of four bytes.
(define (size png) (list (bytes (substring png 16 20)) (bytes (substring png 20 24))))

; Sends the image to the scanner: the scanner's exit code and the text it read.
(define (scan png)
  (define r (httppost scanner png 30 "image/png"))
  (list (integer (find r "^([0-9]+)")) (find r "(?s)^[0-9]+\n(.*)$")))

(define hello (qrcode "hello"))
(println (bytes (substring hello 0 8)))
(println (size hello))
(println (scan hello))
(println (scan (qrcode "hello" "highest")))
(define url "https://example.com/a/longer/path?with=query&and=0123456789")
(println (size (qrcode url "low")))
(println (scan (qrcode url "low")))
(println (scan (qrcode "Grüße, 世界")))
