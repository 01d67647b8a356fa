#!/bin/sh
# Standard streams the parent left full, broken or closed.
. "$(dirname "$0")/lib.inc"
cd "$SCRATCH" || exit 1

# A write that fails is print's error, which the script can catch.
cat >full.lsp <<'LSP'
(define err (open "stderr"))
(define nl "
")
(write err (+ "println: " (catch (println "hello")) nl))
(write err (+ "print: " (car (lines (catch (print "x")))) nl))
(write err "still running" nl)
LSP
out=$("$LOAM" full.lsp 2>&1 >/dev/full)
expect "print to a full disk" 'println: write /dev/stdout: No space left on device
    (println "hello")
print: write /dev/stdout: No space left on device
still running' "$out"

# A reader that goes away: printing fails with the broken pipe, the process lives on.
cat >pipe.lsp <<'LSP'
(define failed (nil))
(define i 0)
(for (and (not failed) (< i 1000000))
  (update failed (catch (println "line" i)))
  (update i (+ i 1)))
(write (open "stderr") "stopped: " (car (lines failed)) "
")
(for (< i 2000000) (println "uncaught") (update i (+ i 1)))
LSP
first=$({ "$LOAM" pipe.lsp 2>"$SCRATCH/pipe.err"; echo "status $?" >>"$SCRATCH/pipe.err"; } | head -1)
expect "first line through the pipe" "line 0" "$first"
# The uncaught failure's report is lost with standard output; its placed line is not.
expect "print into a closed pipe" "stopped: write /dev/stdout: Broken pipe
pipe.lsp:8:20: write /dev/stdout: Broken pipe
status 0" "$(cat "$SCRATCH/pipe.err")"

# Texts the interpreter itself writes: a failed write is told on standard error, never lost.
"$LOAM" --version >/dev/full 2>version.err
expect "version to a full disk" "status 1: write /dev/stdout: No space left on device" \
  "status $?: $(cat version.err)"

# Started with its standard streams closed, a script's first file is its own.
cat >closed.lsp <<'LSP'
(define f (open "own.txt" "cw"))
(println "printed")
(write f "written")
(close f)
LSP
"$LOAM" closed.lsp <&- >&- 2>&-
expect "closed standard streams" "written" "$(cat own.txt)"
finish
