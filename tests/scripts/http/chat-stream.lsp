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
