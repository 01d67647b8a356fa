; Values nested a million levels deep print, compare and format in full, in the main flow
; and in a task: nothing is cut short or answered wrongly for want of stack.
(define (nest depth innermost)
  (define v innermost)
  (define i 0)
  (for (< i depth) (update v (list v)) (update i (+ i 1)))
  v)
(define depth 1000000)
(define one (nest depth 1))
(define two (nest depth 2))
(define also-one (nest depth 1))

; The middle of a printed form, around the innermost value.
(define (middle text) (substring text (- depth 3) (+ depth 4)))

(define (checks)
  (list (eq one one) (eq one also-one) (eq one two)
        (== one also-one) (== one two) (!= one two)
        (< one two) (> one two) (< two one) (<= one also-one)
        (length (dump one)) (middle (dump one))
        (length (format "%v" two)) (middle (format "%v" two))
        (middle (format "%d" two))))

(println (checks))
(define done (chan))
(go (done (checks)))
(println (done))
