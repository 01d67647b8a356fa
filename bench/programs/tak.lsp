(define (tak x y z)
  (if (not (< y x))
      z
      (tak (tak (- x 1) y z) (tak (- y 1) z x) (tak (- z 1) x y))))

(define total 0)
(define i 0)
(for (< i 240)
  (update total (+ total (tak 18 12 6)))
  (update i (+ i 1)))
(println total)
