; handle-signal with real signals sent to a child interpreter.
(import "lib/check")
(import "lib/child")

(println "-- argument errors")
(t (handle-signal))
(t (handle-signal 5))
(t (handle-signal (nosuch)))

(println "-- a child that handles signals keeps running")
; A signal that lands on a thread the collector has stopped is dropped, so the child runs
; without forced collections (which the collector-stress gate sets for every process).
(environ "LOAM_GC_STRESS" "0")
(define c (chan 100))
(define child (subprocess-native (environ "LOAM_BIN") "fixtures/signalled.lsp" (to c "out") (to c "err")))
(define pid (list-ref child 2))
(t (await c "out" "ready"))
(t (car (shell "kill" "-INT" pid)))
(t (await c "out" "got interrupt"))
(t (await c "err" "saw interrupt"))
; the handler tasks take a moment to wait again; a signal sent before that is dropped
(sleep 100)
(t (car (shell "kill" "-TERM" pid)))
(t (await c "out" "got terminated"))
(t (await c "err" "saw terminated"))
(sleep 100)
(t (car (shell "kill" "-HUP" pid)))
(t (await c "out" "(?s)got terminated.*got terminated"))
(t (await c "err" "(?s)saw terminated.*saw terminated"))
(t ((list-ref child 1)))
(t (finish c))
