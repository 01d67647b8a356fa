; forward: the server's REMOTE port leads to the local web server on WEB; curl fetches
; through it twice, and forward returns with an error once the connection ends. Listen
; requests are answered in order, so once one of the two has failed the other listens.
; Run by ssh.sh: loam forward.lsp PORT KEYS-DIR REMOTE WEB
(define keys (command-line-arguments 2))
(define remote (integer (command-line-arguments 3)))
(define web (integer (command-line-arguments 4)))
(define page (+ "http://127.0.0.1:" (command-line-arguments 3) "/index.html"))
(define done (chan 1))
(println (with-ssh (+ "root@127.0.0.1:" (command-line-arguments 1))
  (read (open (+ keys "/id_ed25519"))) (read (open (+ keys "/host_ed25519.pub")))
  (lambda (execute forward proxy)
    (go (done (catch (forward remote "127.0.0.1" web))))
    (go (done (catch (forward remote "127.0.0.1" web))))
    (println "second listener:" (done))
    (print (car (cdr (shell "curl" "-s" "--max-time" "10" page))))
    (print (car (cdr (shell "curl" "-s" "--max-time" "10" page))))
    "closing")))
(println "forward ended:" (done))
