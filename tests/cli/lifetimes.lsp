; Network built-ins give their descriptors back when they return, and an SSH session lives
; beside a task that allocates without pause. Run by lifetimes.sh, which starts the servers:
;   loam lifetimes.lsp descriptors SSH-PORT KEY HOST-KEY WS-BASE HTTP-BASE GATEWAY-PORT
;   loam lifetimes.lsp pressure SSH-PORT KEY HOST-KEY PROXY-PORT FORWARD-PORT ECHO-PORT CLIENT
;                      SOCKS-CLIENTS FORWARDED-CLIENTS VALUES
(define mode (command-line-arguments 1))
(define ssh-target (+ "root@127.0.0.1:" (command-line-arguments 2)))
(define key (read (open (command-line-arguments 3))))
(define host-key (read (open (command-line-arguments 4))))

(define (repeat n f) (begin (define i 0) (for (< i n) (f) (update i (+ i 1)))))
(define (descriptors) (length (list-dir "/proc/self/fd")))

; Each built-in runs many times in a row; the process may keep a few descriptors for good
; (a reused connection, the first use of a library), never one per call.
(define (check name n f)
  (begin
    (f)
    (define before (descriptors))
    (repeat n f)
    (define grown (- (descriptors) before))
    (println name n "calls:" (if (<= grown 4) "no descriptor kept" (format "%d descriptors kept" grown)))))

(if (== mode "descriptors")
  (begin
    (define ws-base (command-line-arguments 5))
    (define http-base (command-line-arguments 6))
    (define gateway (+ "http://127.0.0.1:" (command-line-arguments 7)))
    (check "httpws" 300 (lambda ()
      (httpws (+ ws-base "/echo") (lambda (receive send close) (send "x") (receive)))))
    (check "httpws closed by the script" 100 (lambda ()
      (httpws (+ ws-base "/echo") (lambda (receive send close) (close)))))
    (check "with-ssh" 60 (lambda ()
      (with-ssh ssh-target key host-key (lambda (execute forward proxy) (execute "true")))))
    (check "http-request" 300 (lambda ()
      (http-request "GET" (+ http-base "/echo") (nil)
        (lambda (header status read) (read)))))
    (proxy-pass "/up/" (+ http-base "/"))
    (start-http-server (+ "127.0.0.1:" (command-line-arguments 7)))
    (define (failed-get) (catch (begin (httpget (+ gateway "/up/echo")) (nil))))
    (for (failed-get) (sleep 20))
    (check "proxy-pass" 300 (lambda () (httpget (+ gateway "/up/echo")))))
  (begin
    (define proxy-port (command-line-arguments 5))
    (define forward-port (command-line-arguments 6))
    (define echo-port (command-line-arguments 7))
    (define client (command-line-arguments 8))
    (define socks-clients (command-line-arguments 9))
    (define forwarded-clients (command-line-arguments 10))
    (define value-count (integer (command-line-arguments 11)))
    (define churned (chan 1))
    ; Strings and lists, made and dropped as fast as the task can: the collector runs
    ; again and again while the session's thread relays, executes and forwards.
    (define (churn n)
      (begin
        (define kept (list))
        (define i 0)
        (for (< i n)
          (if (== (% i 1000) 0) (update kept (list)))
          (update kept (cons (format "value %d" i) kept))
          (update i (+ i 1)))
        (churned i)))
    (println (with-ssh ssh-target key host-key
      (lambda (execute forward proxy)
        (go (churn value-count))
        (go (proxy (integer proxy-port) (lambda (host) 1)))
        (go (forward (integer forward-port) "127.0.0.1" (integer echo-port)))
        (define ran 0)
        (repeat 40 (lambda () (if (== (execute "echo" "ok") (+ "ok" (rune 10))) (update ran (+ ran 1)))))
        (println "commands:" ran)
        (print (list-ref (shell "python3" client proxy-port forward-port echo-port socks-clients forwarded-clients) 1))
        (println "allocations:" (churned))
        "session ended")))))
