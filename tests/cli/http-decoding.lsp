; Whole bodies from a hostile server, run by http-decoding.sh with LOAM_HTTP_MAX_DECODED_MB=2
; and the base URL of the loopback server of the HTTP script tests.
(define base (list-ref (command-line-arguments) 1))
; The value when the call succeeds, else the first line of its error.
(define outcome (macro (e) (catch (lambda (x) (car (lines x))) e)))
(define (vm-peak-kb) (integer (find (read (open "/proc/self/status")) "VmPeak:\s*([0-9]+)")))

(println "-- a Content-Length far beyond what arrives reserves nothing")
(httpget (+ base "/status/200"))
(define before (vm-peak-kb))
(println (outcome (httpget (+ base "/promise?n=268435456"))))
(println (outcome (http-request "GET" (+ base "/promise?n=268435456") (nil) (nil))))
(println "address space grew by less than 64 MiB:" (< (- (vm-peak-kb) before) 65536))

(println "-- a compressed whole body decodes up to the limit, not past it")
(println (length (httpget (+ base "/bomb?mb=2"))))
(println (outcome (httpget (+ base "/bomb?mb=3"))))
(println (outcome (httpget (+ base "/bomb?mb=1024"))))
(println (outcome (http-request "POST" (+ base "/bomb?mb=64") (nil) (nil))))
(println (outcome (httppost (+ base "/bomb?mb=64") "x")))

(println "-- pulled through read, a body is the script's to bound; unencoded bodies have no limit")
(println (http-request "GET" (+ base "/bomb?mb=4") (nil)
  (lambda (header status read)
    (define total 0)
    (define piece (read))
    (for (!= piece "") (update total (+ total (length piece))) (update piece (read)))
    total)))
(println (length (httpget (+ base "/bytes/4194304"))))
(define raw (http-request "GET" (+ base "/bomb?mb=64") (lambda (header) (header "Accept-Encoding" "gzip") (nil)) (nil)))
(println "as sent:" (< (length raw) 100000) (take 2 (bytes raw)))
