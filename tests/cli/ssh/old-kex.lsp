; A server whose only key exchange is outside the offered list fails the handshake. Run by
; ssh.sh: loam old-kex.lsp PORT KEYS-DIR
(define keys (command-line-arguments 2))
(println (catch (with-ssh (+ "root@127.0.0.1:" (command-line-arguments 1))
  (read (open (+ keys "/id_ed25519"))) (read (open (+ keys "/host_ed25519.pub")))
  (lambda (e f p) 1))))
