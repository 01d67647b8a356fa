#!/bin/sh
# Errors that say where: a top-level error also writes FILE:LINE:COL and its first line to
# standard error, while standard output keeps the report exactly as before.
. "$(dirname "$0")/lib.inc"
nl='
'
cd "$SCRATCH" || exit 1

# place <name> <script file> <expected standard error> [expected standard output]
place() {
  out=$("$LOAM" "$2" 2>"$SCRATCH/err")
  expect "$1 (standard error)" "$3" "$(cat "$SCRATCH/err")"
  [ $# -lt 4 ] || expect "$1 (standard output)" "$4" "$out"
}

printf '; a comment line\n(define (f x)\n  (+ x y))   ; y is unbound\n\n(f 1)\n' >body.lsp
place "error inside a function body" body.lsp "body.lsp:3:3: Symbol not found: y" \
  "ERROR:${nl}    Symbol not found: y${nl}    (+ x y)${nl}    (f 1)"

# The third call runs the analysed body; the place is the same.
printf '(define (g n)\n  (if (> n 1) (+ 1 (car n)) n))\n(g 0)\n(g 1)\n(catch (g 2))\n(g 3)\n' >analysed.lsp
place "analysed body, after a caught error" analysed.lsp "analysed.lsp:2:20: car: 3"

printf '(define (h)\n   (no-such-function 1))\n(h)\n' >head.lsp
place "unbound function name" head.lsp "head.lsp:2:4: Symbol not found: no-such-function"

printf '#!/usr/bin/env loam\n(println "a" ; comment\n  (car 5))\n' >shebang.lsp
place "lines count the #! line and comments" shebang.lsp "shebang.lsp:3:3: car: 5"

printf '(catch (car 5))\n   undefined-name\n' >bare.lsp
place "a bare symbol at the top level" bare.lsp "bare.lsp:2:4: Symbol not found: undefined-name"

printf '(define m (macro (a) (car a)))\n(m 5)\n' >macro.lsp
place "macro expansion fails at its call" macro.lsp "macro.lsp:2:1: car: 5"

printf '(raise "first line\nsecond line")\n' >twolines.lsp
place "only the first line of the message" twolines.lsp "twolines.lsp:1:1: first line"

# Unbalanced parentheses: the outermost "(" left open, or the ")" that closes nothing.
printf '(println 1)\n(define (f x)\n  (+ x 1)\n(println 2)\n' >unclosed.lsp
place "unclosed parenthesis" unclosed.lsp "unclosed.lsp:2:1: Quote is unfold" \
  "ERROR:${nl}    Quote is unfold"
printf '(println 1))\n' >extra.lsp
place "parenthesis that closes nothing" extra.lsp "extra.lsp:1:12: Quote is unfold"

# An error in an imported module names the module's file.
mkdir -p lib
printf '\n(define (helper)\n  (car (quote ())))\n' >lib/helper.lsp
printf '(import "lib/helper")\n(helper)\n' >uses.lsp
place "error inside an imported module" uses.lsp "lib/helper.lsp:3:3: Car empty list"
printf '(define (broken\n' >lib/broken.lsp
printf '(import "lib/broken")\n' >usesbroken.lsp
place "unclosed parenthesis in an imported module" usesbroken.lsp "lib/broken.lsp:1:1: Quote is unfold"

# Scripts that are no files, and a script that is not found.
err=$(printf '(println 1)\n (1 2)\n' | "$LOAM" - 2>&1 >/dev/null)
expect "standard input" "<stdin>:2:2: Not a function: (1 2)" "$err"
err=$("$LOAM" -e '(list (car 5))' 2>&1 >/dev/null)
expect "expression" "<expression>:1:7: car: 5" "$err"
err=$("$LOAM" nosuch 2>&1 >/dev/null)
expect "missing script" "nosuch: Module nosuch not found." "$err"

# --strict: the same line, and status 1; a caught error writes nothing.
err=$("$LOAM" --strict body.lsp 2>&1 >/dev/null; echo "status $?")
expect "strict" "body.lsp:3:3: Symbol not found: y${nl}status 1" "$err"
printf '(catch (car 5))\n(println "fine")\n' >caught.lsp
err=$("$LOAM" caught.lsp 2>&1 >/dev/null)
expect "caught error" "" "$err"

finish
