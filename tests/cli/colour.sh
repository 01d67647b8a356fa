#!/bin/sh
# The top-level error report is red only on a terminal, and never with NO_COLOR or TERM=dumb.
. "$(dirname "$0")/lib.inc"
printf '(car 5)\n' > "$SCRATCH/bad.lsp"
esc=$(printf '\033')

# `script` runs the program on a pseudo-terminal.
on_tty() {
  env "$@" script -qec "$LOAM $SCRATCH/bad.lsp" /dev/null </dev/null | tr -d '\r'
}

out=$(on_tty TERM=xterm NO_COLOR=)
case "$out" in
  *"${esc}[31mcar: 5"*"(car 5)${esc}[0m"*) ;;
  *) expect "red on a terminal" "ESC[31m...ESC[0m" "$out" ;;
esac

out=$(on_tty TERM=xterm NO_COLOR=1)
case "$out" in *"${esc}["*) expect "NO_COLOR" "plain" "$out" ;; esac

out=$(on_tty TERM=dumb)
case "$out" in *"${esc}["*) expect "TERM=dumb" "plain" "$out" ;; esac

out=$(TERM=xterm "$LOAM" "$SCRATCH/bad.lsp" | od -c)
case "$out" in *033*) expect "not a terminal" "plain" "$out" ;; esac

finish
