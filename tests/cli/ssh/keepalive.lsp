; A server that stops answering: the command stops its own sshd process, and writes that
; process's id to STOPPED for ssh.sh to resume it later. Run by ssh.sh:
;   loam keepalive.lsp PORT KEYS-DIR STOPPED
(define keys (command-line-arguments 2))
(define stopped (command-line-arguments 3))
(define (outcome f) (catch (lambda (e) (car (lines e))) (f)))
(define stop-line
  (+ "'echo $PPID >" stopped ".tmp; mv " stopped ".tmp " stopped
     "; kill -STOP $PPID; echo resumed'"))
(println (with-ssh (+ "root@127.0.0.1:" (command-line-arguments 1))
  (read (open (+ keys "/id_ed25519"))) (read (open (+ keys "/host_ed25519.pub")))
  (lambda (execute forward proxy)
    (println (outcome (lambda () (execute "sh" "-c" stop-line))))
    (println (outcome (lambda () (execute "echo" "again"))))
    "returned")))
