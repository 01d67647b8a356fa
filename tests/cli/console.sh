#!/bin/sh
# The interactive console through a pipe and through a pseudo-terminal.
. "$(dirname "$0")/lib.inc"
nl='
'
here=$(cd "$(dirname "$0")" && pwd)
repl=$here/../../examples/repl.lsp
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3

# Piped input: plain line reading, no prompts (nobody is typing), history still kept.
out=$(printf '(+ 1 2)\n(define x 5)\n(list x\n"a)b")\n(car 5)\n"s"\n(println "p")' |
  TMPDIR=$SCRATCH "$LOAM" "$repl")
expect "console through a pipe" "3${nl}5${nl}(5 \"a)b\")${nl}ERROR: car: 5${nl}    (car 5)${nl}\"s\"${nl}p" "$out"
out=$(printf '(+ 1 2)\n' | TMPDIR=$SCRATCH "$LOAM" -i)
expect "loam -i through a pipe" "3" "$out"
grep -q '^(define\\040x\\0405)$' "$SCRATCH/repl_history.tmp" ||
  expect "history through a pipe" "(define x 5) recorded" "$(cat "$SCRATCH/repl_history.tmp")"

# The history keeps the last 500 lines.
mkdir -p "$SCRATCH/many"
seq 1 600 | TMPDIR=$SCRATCH/many "$LOAM" "$repl" >/dev/null
expect "history size" "500 101 600" \
  "$(grep -c '^[0-9]' "$SCRATCH/many/repl_history.tmp") $(grep '^[0-9]' "$SCRATCH/many/repl_history.tmp" | head -1) $(tail -1 "$SCRATCH/many/repl_history.tmp")"

mkdir -p "$SCRATCH/pty"
timeout 120 "$PYTHON" "$here/console-pty.py" "$LOAM" "$repl" "$SCRATCH/pty" || failures=$((failures + 1))
finish
