; openai-response-parse over the event stream named by the first script argument, read in
; 64 KiB pieces. Prints the answer's JSON text.
(define f (open (list-ref (command-line-arguments) 1)))
(println (openai-response-parse (lambda () (read f 65536))))
