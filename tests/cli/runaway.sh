#!/bin/sh
# Runaway recursion ends with an error report, never a crash.
. "$(dirname "$0")/lib.inc"
out=$(printf '((lambda (f) (f f)) (lambda (f) (f f)))\n(println "not reached")\n' | "$LOAM" - 2>&1 | head -2; echo "status $?")
expect "runaway recursion" "ERROR:
    Stack overflow: expressions nested or recursion too deep
status 0" "$out"

# Deep nesting in the source is read without exhausting the stack.
out=$(python3 -c "print('(quote ' + '(' * 100000 + ')' * 100001)" | "$LOAM" - 2>&1; echo "status $?")
expect "deeply nested source" "status 0" "$out"
# A value nested a million levels deep prints in full: a million "(", the 7, a million ")".
printf '(define v 7)\n(define i 0)\n(for (< i 1000000) (update v (list v)) (update i (+ i 1)))\n(println v)\n' |
  "$LOAM" - >"$SCRATCH/deep.out" 2>&1
expect "deeply nested value printed" "7" "$(tr -d '()' <"$SCRATCH/deep.out")"
expect "deeply nested value printed in full" "2000002" "$(wc -c <"$SCRATCH/deep.out")"
finish
