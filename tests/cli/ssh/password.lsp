; An encoded password: base64 of the password encrypted for the default RSA key, then a
; wrong one. Run by ssh.sh: loam password.lsp PORT KEYS-DIR USER PASSWORD
(define target (+ (command-line-arguments 3) "@127.0.0.1:" (command-line-arguments 1)))
(define host-key (read (open (+ (command-line-arguments 2) "/host_ecdsa.pub"))))
(define encoded (base64-encode (rsa-encrypt (command-line-arguments 4))))
(println (with-ssh target encoded host-key
  (lambda (execute forward proxy) (execute "id" "-un"))))
(println (catch (with-ssh target (base64-encode (rsa-encrypt "wrong")) host-key
  (lambda (e f p) 1))))
