#!/usr/bin/env bash
# Memory across many short-lived tasks: bench/tasks.lsp starts TASKS `go` tasks one after
# another (default 100,000), each waited for through a channel, and prints the resident size
# every STEP tasks (default 10,000); then the peak resident size of the whole run.
#
#   bench/tasks.sh [loam-executable]     (default: build/loam)
#
# What to expect: the resident size rises while the first tasks fill the collector's
# initial heap (their garbage, about 100 bytes a task, waits for a collection), then stays
# flat once collections begin, whatever the number of tasks. Figures are rough on a busy
# machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loam="$(realpath "${1:-$here/../build/loam}")"
tasks="${TASKS:-100000}"
step="${STEP:-10000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
{
  echo "(define tasks $tasks)"
  echo "(define step $step)"
  grep -v -e '^(define tasks ' -e '^(define step ' "$here/tasks.lsp"
} >"$work/tasks.lsp"
/usr/bin/time -f '%M' -o "$work/peak" "$loam" "$work/tasks.lsp" |
  awk '{ printf "%7d tasks: %s %s\n", $1, $3, $4 }'
echo "peak RSS: $(cat "$work/peak") kB"
