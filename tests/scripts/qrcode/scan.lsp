; qrcode images as files: their size from the PNG header, their content read back by a scanner.
(define tmp (environ "LOAM_TEST_TMP"))

; The width and height in the PNG header, as two lists of four bytes.
(define (size png) (list (bytes (substring png 16 20)) (bytes (substring png 20 24))))

; Writes the image to a file and reads it with zbarimg: its exit code and the text it read.
(define (scan png) (begin
  (define path (format "%s/qr.png" tmp))
  (define f (open path "c"))
  (write f png)
  (close f)
  (define r (shell "zbarimg" "-q" "--raw" "-Sbinary" path))
  (list (car r) (car (cdr r)))))

(define hello (qrcode "hello"))
(println (bytes (substring hello 0 8)))
(println (size hello))
(println (scan hello))
(println (scan (qrcode "hello" "highest")))
(define url "https://example.com/a/longer/path?with=query&and=0123456789")
(println (size (qrcode url "low")))
(println (scan (qrcode url "low")))
(println (scan (qrcode "Grüße, 世界")))
