; Helpers for children started with subprocess-native: (to ch tag) is a handler that puts
; each piece of output on a channel as (tag piece).
(define (to ch tag) (lambda (s) (ch (list tag s))))

; Receives messages until the final ("err" ""); returns (stdout-text stderr-text). How the
; texts were cut into pieces depends on timing, so only the whole texts are compared.
(define (finish ch)
  (define out "")
  (define err "")
  (define m (ch))
  (for (not (eq m '("err" "")))
    (if (eq (car m) "out") (update out (+ out (list-ref m 1))) (update err (+ err (list-ref m 1))))
    (update m (ch)))
  (list out err))

; The output seen so far by await, per stream.
(define seen-out "")
(define seen-err "")
; Receives output until the text seen on the stream named by tag contains `text`.
(define (await ch tag text)
  (define (seen) (if (eq tag "out") seen-out seen-err))
  (for (eq (find (seen) text) "")
    (define m (ch))
    (if (eq (car m) "out")
      (update seen-out (+ seen-out (list-ref m 1)))
      (update seen-err (+ seen-err (list-ref m 1)))))
  (seen))
