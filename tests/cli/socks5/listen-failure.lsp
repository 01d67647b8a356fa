; A port already taken (TAKEN): proxy returns with the listening error; a port given as a
; string is refused. Run by socks5.sh: loam listen-failure.lsp SSH-PORT KEYS-DIR TAKEN
(define target (+ "root@127.0.0.1:" (command-line-arguments 1)))
(define keys (command-line-arguments 2))
(define key (read (open (+ keys "/id_ed25519"))))
(define host-key (read (open (+ keys "/host_ed25519.pub"))))
(define taken (integer (command-line-arguments 3)))
(println (catch (with-ssh target key host-key (lambda (e f proxy) (proxy taken)))))
(println (catch (with-ssh target key host-key (lambda (e f proxy) (proxy "1080")))))
