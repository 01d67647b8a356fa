; A chat-completion answer streamed through http-request's read into openai-response-parse:
; the callback sees each text as it arrives. The server holds the end of the answer back
; until the callback has reported the first text, so a callback that ran only after the
; stream ended would give " late" instead of " world".
(import "lib/serve")
(define texts ())
(println (http-request "POST" (+ http-base "/chat") (lambda (header) "{}")
  (lambda (header status read)
    (println "status:" status (header "Content-Type"))
    (openai-response-parse read
      (lambda (text)
        (if (not texts) (httpget (+ http-base "/chat-seen")))
        (update texts (cons text texts)))))))
(println "first callback:" (car (reverse texts)))
(println "all callbacks:" (join (reverse texts) ""))

; A plain answer of 16 MiB, read through read in pieces of at most 1 KiB: the callback gets
; the whole text once, and the answer is the object as sent. (Parsing that searched the
; pending text from its start for every piece took minutes for this; now about a second.)
(define calls 0)
(define answer (http-request "POST" (+ http-base "/chat-plain?kb=16384") (lambda (header) "{}")
  (lambda (header status read)
    (openai-response-parse read
      (lambda (text) (update calls (+ calls 1)) (println "callback:" (length text) (md5 text)))))))
(println "callbacks:" calls "answer:" (length answer) (md5 answer))
(println (substring answer 0 80))
