#!/bin/sh
# Children end with their whole tree: a shell's background job goes when the killer of
# subprocess-native ends the shell, and when the shell run by shell ends. A sleep length of
# its own tells this test's processes from any other's; a leftover ends within a minute.
. "$(dirname "$0")/lib.inc"
mark=60.$$
alive() { pgrep -f "^sleep $1\$" >/dev/null && echo alive || echo gone; }

cat >"$SCRATCH/kill.lsp" <<LSP
; standard error's final empty piece comes once both pipes have ended
(define pieces (chan 10))
(define r (subprocess-native "sh" "-c" "sleep $mark & echo started; wait"
                             (lambda (s) (pieces s)) (lambda (s) (if (eq s "") (pieces "ended")))))
(pieces)
((list-ref r 1))
(for (not (eq (pieces) "ended")))
(println "killed")
LSP
expect "killer ends the shell" "killed" "$(timeout 20 "$LOAM" "$SCRATCH/kill.lsp" 2>&1)"
sleep 0.2
expect "killer ends the shell's background job" "gone" "$(alive $mark)"

mark2=61.$$
cat >"$SCRATCH/shell.lsp" <<LSP
(println (shell "sh" "-c" "sleep $mark2 & echo started"))
(println (shell "sh" "-c" "sleep $mark2 >/dev/null 2>&1 & echo quiet"))
(println (shell "sh" "-c" "kill -9 \$\$"))
LSP
expect "shell returns when its child ends" '(0 "started
" "")
(0 "quiet
" "")
(137 "" "")' "$(timeout 20 "$LOAM" "$SCRATCH/shell.lsp" 2>&1)"
sleep 0.2
expect "shell leaves nothing running" "gone" "$(alive $mark2)"

# Not under the collector-stress gate: a thread the collector has stopped waits with SIGINT
# and SIGTERM let through, and one landing there ends the process by the default action at
# once, before the signal thread could pass it on. Forced collections make that window wide.
if [ -z "${LOAM_GC_STRESS:-}" ]; then
  # The children lead groups of their own, away from the terminal's Ctrl+C and hang-up; when
  # such a signal ends this process, it passes the signal on to them. (A background job here
  # starts with SIGINT ignored, so the test sends SIGTERM, which takes the same path.)
  mark3=62.$$
  cat >"$SCRATCH/interrupted.lsp" <<LSP
(define r (subprocess-native "sleep" "$mark3" (lambda (s) s) (lambda (s) s)))
(println "started")
(sleep 30000)
LSP
  "$LOAM" "$SCRATCH/interrupted.lsp" >"$SCRATCH/interrupted.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q started "$SCRATCH/interrupted.out" && break; sleep 0.1; done
  kill -TERM $pid
  wait $pid
  expect "the signal ends the process by its default action" 143 "$?"
  sleep 0.2
  expect "the signal ends the children too" "gone" "$(alive $mark3)"
fi
finish
