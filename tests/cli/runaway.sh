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
finish
