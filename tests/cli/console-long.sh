#!/bin/sh
# The console lasts: 100,000 inputs piped through it, definitions kept from the first to the
# last, the stack flat and the memory too (the peak after 100,000 inputs is about that
# after 10,000).
. "$(dirname "$0")/lib.inc"
nl='
'
cd "$SCRATCH" || exit 1
# The history file goes to a folder that does not exist: saving it after every one of
# 100,000 lines would rewrite a file 100,000 times, which is not what is measured here.
export TMPDIR="$SCRATCH/no-such-folder"

# run <inputs>: a definition, <inputs> numbers, a use of the definition, then the peak
# resident size (kB) as the console itself reads it.
run() {
  {
    echo '(define (twice x) (* 2 x))'
    seq 1 "$1"
    echo '(twice 21)'
    printf '%s\n' '(find (read (open "/proc/self/status")) "VmHWM:\s*\d+")'
  } | "$LOAM" -i > "out.$1"
  tail -c 300 "out.$1" | tr -d '\t' | sed -n 's/.*VmHWM: *\([0-9]*\).*/\1/p'
}
large=$(run 100000)
expect "last inputs" "99999${nl}100000${nl}42" "$(tail -n 4 out.100000 | head -n 3)"
grep -q "ERROR" out.100000 && expect "no error in a long session" "" "$(grep -m 3 ERROR out.100000)"
# A plain-heap build (the sanitizer suites) never frees memory, so only the stack is flat.
if grep -q '^LOAM_PLAIN_HEAP:BOOL=ON' "$(dirname "$LOAM")/CMakeCache.txt" 2>/dev/null; then
  echo "SKIP peak memory: the plain heap never frees"
  finish
fi
small=$(run 10000)
if [ -z "$small" ] || [ -z "$large" ] || [ $((large * 10)) -gt $((small * 13)) ]; then
  expect "peak memory after 100,000 inputs within 1.3 times that after 10,000" \
    "10000: $small kB" "100000: $large kB"
fi
finish
