; openai-response-parse driven by Lisp readers and callbacks. JSON is written with ' for
; the double quote and ~ for the line feed.
(define (j s) (replace (replace s "'" (rune 34)) "~" (rune 10)))
(define calls 0)
(define (reader-of pieces)
  (define rest (map j pieces))
  (lambda ()
    (update calls (+ calls 1))
    (if rest (begin (define p (car rest)) (update rest (cdr rest)) p) (nil))))
(define (chunk delta finish)
  (format "data: {'id':'c9','object':'chat.completion.chunk','created':5,'model':'m','choices':[{'index':0,'delta':%s,'finish_reason':%s}]}~~" delta finish))

; The callback sees each piece's text as it comes; reading stops with the finish reason,
; so the usage chunk and the piece after it are never read.
(println (openai-response-parse
  (reader-of (list (chunk "{'content':'Hel'}" "null")
                   (+ (chunk "{'content':'lo'}" "null") (chunk "{}" "'stop'"))
                   "data: {'object':'chat.completion.chunk','usage':{'total_tokens':3}}~~"
                   "never read"))
  (lambda (text) (println "callback:" text))))
(println "reader calls:" calls)

; A plain answer in three pieces reaches the callback once, whole; a nil callback is skipped.
(define plain (list "{'id':'p1','object':'chat.completion','choices':[{'index':0,'message':{'role':'assistant','content':'<b>'"
                    "},'finish_reason':'stop'}],'usage':{'total_tokens':2"
                    "}}"))
(println (openai-response-parse (reader-of plain) (lambda (text) (println "callback:" text))))
(println (openai-response-parse (reader-of plain) (nil)))
(println (openai-response-parse (lambda () "") (lambda (text) (raise "not called")) (raise "not evaluated")))

; Failures: no reader, a reader that returns a non-string, a failing reader or callback.
(define (try expr) (catch (lambda (e) (car (lines e))) (eval expr)))
(println (try '(openai-response-parse)))
(println (try '(openai-response-parse (lambda () 5))))
(println (try '(openai-response-parse (lambda () (raise "reader broke")))))
(println (try '(openai-response-parse (reader-of (list (chunk "{'content':'x'}" "null")))
                                      (lambda (text) (raise (+ "callback broke on " text))))))
