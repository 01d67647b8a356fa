#!/bin/sh
# The shipped examples run and print what README promises.
. "$(dirname "$0")/lib.inc"
root=$(dirname "$0")/../..

out=$("$LOAM" "$root/examples/hello.lsp" | cut -d' ' -f1-3)
expect "hello" "Hello from loam" "$out"

out=$(TZ=UTC "$LOAM" "$root/examples/tour.lsp")
expect "tour" '(1 4 9)
(2 3) 10
6 3 3.500000 1
a-b-c ("a" "b" "c") STRAßE
ab   |003.1|ff
02/01/2024
3 ("apples")
144
Car empty list
    (car '"'"'())
handled
{"apples":3} 3 [1,"two",3.5]
(0 "hi
" "")
900150983cd24fb0d6963f7d28e17f72 aGVsbG8=
2024-03-05 10:00
pass 1
pass 2
2' "$out"
finish
