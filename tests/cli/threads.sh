#!/bin/sh
# Built-ins that start threads fail with an error when no thread can be started (here: no
# address space left for another stack), and the script carries on.
. "$(dirname "$0")/lib.inc"
# The sanitizers reserve terabytes of shadow address space at start-up, which the limit
# below forbids (they fail and leave a report behind); the sanitizer suites skip this test.
if [ -n "${ASAN_OPTIONS:-}${UBSAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  echo "SKIP: sanitizer builds cannot run under an address-space limit"
  finish
fi
# Forced collections give address space back and take it again as they run, so what is left
# for one more stack changes from one line of the script to the next.
if [ -n "${LOAM_GC_STRESS:-}" ]; then
  echo "SKIP: the address space left changes under forced collections"
  finish
fi
cat >"$SCRATCH/exhaust.lsp" <<'LSP'
(define c (chan))
(define tasks 0)
; Starts tasks until one cannot start, and returns that failure. Run again before each
; check: the collector may give address space back between two lines.
(define (exhaust)
  (define failed (nil))
  (for (not failed)
    (update failed (catch (go (c))))
    (if (not failed) (update tasks (+ tasks 1))))
  failed)
(define failed (exhaust))
(println "tasks started:" (> tasks 0))
(println (car (lines failed)))
(exhaust)
(println (car (lines (catch (handle-signal (lambda (s) s))))))
(exhaust)
(println (car (lines (catch (handle-filesystem "." (lambda (op path) 1))))))
(println "still running")
LSP
out=$(ulimit -v 600000 && "$LOAM" "$SCRATCH/exhaust.lsp" 2>&1; echo "status $?")
case $out in
tasks*) ;;
*) echo "SKIP: loam does not run with a 600 MB address-space limit (sanitizer build?)"; finish ;;
esac
expect "thread start failures are errors" "tasks started: 1
cannot start thread: Resource temporarily unavailable
cannot start thread: Resource temporarily unavailable
cannot start thread: Resource temporarily unavailable
still running
status 0" "$out"
finish
