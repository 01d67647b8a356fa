; The addresses of the loopback servers of lib/server.py, which the test driver starts
; beside the test (see <name>.server): http-base, https-base, ws-base and ca-file.
(define server-ports (words (environ "LOAM_TEST_SERVER")))
(define http-base (+ "http://127.0.0.1:" (list-ref server-ports 0)))
(define https-base (+ "https://127.0.0.1:" (list-ref server-ports 1)))
(define ws-base (+ "ws://127.0.0.1:" (list-ref server-ports 2)))
(define ca-file (list-ref server-ports 3))
