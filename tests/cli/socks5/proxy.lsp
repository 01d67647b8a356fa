; Two SOCKS5 proxies through one SSH session: BARE with neither function, PROXY deciding the
; route with need (SSH for 127.0.0.1, a failure for fail.me) and printing every report.
; Run by socks5.sh: loam proxy.lsp SSH-PORT KEYS-DIR PROXY BARE
(define keys (command-line-arguments 2))
(define (need host)
  (if (== host "fail.me") (raise "no route for fail.me") (== host "127.0.0.1")))
(define (report a b) (println "report:" a "|" b))
(with-ssh (+ "root@127.0.0.1:" (command-line-arguments 1))
  (read (open (+ keys "/id_ed25519"))) (read (open (+ keys "/host_ed25519.pub")))
  (lambda (execute forward proxy)
    (go (proxy (integer (command-line-arguments 4))))
    (proxy (integer (command-line-arguments 3)) need report)))
