#!/bin/sh
# A storm of interrupts while six tasks allocate hard and a handler takes every signal:
# each run must finish its work and end normally. LOAM_STORM_RUNS sets the number of runs
# (20 by default).
. "$(dirname "$0")/lib.inc"
cat >"$SCRATCH/storm.lsp" <<'LSP'
(define seen 0)
(handle-signal (lambda (s) (update seen (+ seen 1))))
(define (churn rounds)
  (define i 0)
  (for (< i rounds)
    (define xs '())
    (define j 0)
    (for (< j 2000) (update xs (cons (list j "x") xs)) (update j (+ j 1)))
    (update i (+ i 1)))
  rounds)
(define done (chan 6))
(for x '(1 2 3 4 5 6) (go (done (churn 40))))
(println "ready")
(for x '(1 2 3 4 5 6) (done))
; On a loaded machine the tasks may finish before the handler's task first ran; the storm
; goes on until the process ends, so the handler's first signal is only a matter of time.
(for (== seen 0) (sleep 5))
(println "finished" (> seen 0))
LSP
python3 - "$LOAM" "$SCRATCH/storm.lsp" "${LOAM_STORM_RUNS:-20}" <<'PY' || failures=$((failures + 1))
import os, signal, subprocess, sys, time
loam, script, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
failed = 0
for run in range(runs):
    p = subprocess.Popen([loam, script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    first = p.stdout.readline()
    deadline = time.monotonic() + 50
    sent = 0
    while p.poll() is None and time.monotonic() < deadline:
        try:
            os.kill(p.pid, signal.SIGINT)
            sent += 1
        except ProcessLookupError:
            break
        time.sleep(0.005)
    if p.poll() is None:
        p.kill()
    rest = p.stdout.read()
    p.wait()
    if first != b"ready\n" or rest != b"finished 1\n" or p.returncode != 0:
        failed += 1
        print(f"run {run}: status {p.returncode} after {sent} signals: {first + rest!r}")
sys.exit(1 if failed else 0)
PY
finish
