; Memory across many short-lived tasks: starts `go` tasks one after another, each waited for
; through a channel, and prints the resident size after every `step` tasks. bench/tasks.sh
; sets `tasks` and `step`.
(define tasks 100000)
(define step 10000)

(define (resident)
  (define f (open "/proc/self/status"))
  (define line (readline f))
  (define found ())
  (for (and line (not found))
    (if (== (substring line 0 6) "VmRSS:") (update found line))
    (update line (readline f)))
  (close f)
  found)

(define done (chan))
(define started 0)
(for (< started tasks)
  (go (done started))
  (done)
  (update started (+ started 1))
  (if (== (% started step) 0) (println started (resident))))
