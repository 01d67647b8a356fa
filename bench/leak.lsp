; The memory bar: calls a function that makes an inner closure and a list, many times over.
; Peak memory must not grow with the number of calls: bench/run runs this with 200,000 and
; with 2,000,000 calls and compares the peak resident sizes.
(define calls 2000000)

(define (work n)
  (define inner (lambda (x) (+ x n)))
  (define items (list n (inner 1) (inner 2)))
  (car items))

(define total 0)
(define i 0)
(for (< i calls)
  (update total (+ total (work i)))
  (update i (+ i 1)))
(println total)
