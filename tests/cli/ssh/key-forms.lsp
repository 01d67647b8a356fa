; Every private-key form, each with the server's host key of the matching type; the
; function's result is with-ssh's result. Run by ssh.sh: loam key-forms.lsp PORT KEYS-DIR
(define target (+ "root@127.0.0.1:" (command-line-arguments 1)))
(define (slurp name) (read (open (join (list (command-line-arguments 2) "/" name) ""))))
(for pair '(("id_rsa" "host_rsa.pub") ("id_ecdsa" "host_ecdsa.pub")
            ("id_ed25519" "host_ed25519.pub") ("id_pkcs8" "host_rsa.pub"))
  (println (car pair)
    (with-ssh target (slurp (car pair)) (slurp (list-ref pair 1))
      (lambda (execute forward proxy) (list execute forward proxy)))))
