; HTTP client workloads for bench/http.sh. Arguments: the workload, the server's base URL,
; and a path for the upload workload. Prints one line of result for the driver to check.
(define args (command-line-arguments))
(define workload (list-ref args 1))
(define base (list-ref args 2))

; Streams a body through read, 1024 bytes a call at most, keeping nothing.
(define (stream-count path)
  (http-request "GET" (+ base path) (nil)
    (lambda (header status read)
      (define total 0)
      (define piece (read))
      (for (!= piece "")
        (update total (+ total (length piece)))
        (update piece (read)))
      total)))

(cond
  ((eq workload "stream") (println (stream-count "/bytes/1073741824")))
  ((eq workload "upload") (println (httppost (+ base "/count") (open (list-ref args 3)))))
  ((eq workload "get-big") (println (length (httpget (+ base "/bytes/104857600")))))
  ((eq workload "get-decoded") (println (length (httpget (+ base "/bomb?mb=256")))))
  ((eq workload "get-small")
    (begin
      (define i 0)
      (define total 0)
      (for (< i 1000) (update total (+ total (length (httpget (+ base "/bytes/100"))))) (update i (+ i 1)))
      (println total))))
