; Four tasks define, update and read the same environment and the same dictionary at once.
; Each task's work is one generated (begin ...) form that `eval` runs in this environment,
; so every define lands here, beside the names the other tasks are adding. There are enough
; rounds for the collector to run several times while the tasks work and wait.
(define tasks 4)
(define rounds 800)
(define d (dict))
(define shared -1)
(define done (chan tasks))

(define (task-source t)
  (begin
    (define out (+ "(begin (define ok" (dump t) " 0)"))
    (define i 0)
    (for (< i rounds)
      (define key (dump (+ (* t 10000) i)))
      (define name (+ "v" (dump t) "_" (dump i)))
      (update out (+ out
        " (define " name " " (dump i) ")"
        " (update shared " (dump i) ")"
        " (d " key " " name ")"
        " (if (and (== " name " " (dump i) ") (== (d " key ") " (dump i) ")"
        " (== (type shared) (type 0))) (update ok" (dump t) " (+ ok" (dump t) " 1)))"
        (if (== (% i 3) 0) (+ " (d " key " (nil))") "")
        (if (== (% i 50) 0) " (count (d))" "")))
      (update i (+ i 1)))
    (+ out " (done " (dump t) "))")))

; Started from the top level, so that each task evaluates in this very environment.
(go (eval (task-source 0)))
(go (eval (task-source 1)))
(go (eval (task-source 2)))
(go (eval (task-source 3)))

(define finished 0)
(for (< finished tasks)
  (done)
  (update finished (+ finished 1)))

(println "checks passed" ok0 ok1 ok2 ok3)
(println "last update" shared)
(println "dict entries" (count (d)) "expected" (* tasks (- rounds (/ (+ rounds 2) 3))))
(println "sample bindings" v0_0 v1_100 v2_200 v3_249)
(println "sample entries" (d 249) (d 10001) (d 30248) (d 20000))
(println "names here" (>= (count (present)) (* tasks rounds)))
