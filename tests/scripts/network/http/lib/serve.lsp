; Starts the loopback servers of lib/server.py and binds their addresses:
; http-base, https-base, ws-base and ca-file. The servers end when their standard input
; closes: the writer is kept bound so that it lives as long as this script.
(define server-lines (chan 100))
(define server (subprocess-native "python3" "lib/server.py" (+ (environ "LOAM_TEST_TMP") "/servers")
  (lambda (piece) (server-lines piece)) (nil)))
(define server-text "")
(for (eq (find server-text "\n") "")
  (update server-text (+ server-text (server-lines))))
(define server-ports (words server-text))
(define http-base (+ "http://127.0.0.1:" (list-ref server-ports 0)))
(define https-base (+ "https://127.0.0.1:" (list-ref server-ports 1)))
(define ws-base (+ "ws://127.0.0.1:" (list-ref server-ports 2)))
(define ca-file (list-ref server-ports 3))
