; openai-response-parse over the answer named by the first script argument, read in pieces of
; the size the second names (64 KiB by default). Prints the answer's JSON text.
(define args (command-line-arguments))
(define f (open (list-ref args 1)))
(define piece (if (> (length args) 2) (integer (list-ref args 2)) 65536))
(println (openai-response-parse (lambda () (read f piece))))
