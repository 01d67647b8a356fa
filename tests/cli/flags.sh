#!/bin/sh
# Flags in front of the script: -e, -i, --version, --help, unknown flags, --strict.
. "$(dirname "$0")/lib.inc"
nl='
'
cd "$SCRATCH" || exit 1

# -e: the text is the script; what follows is left for it, after "-e".
out=$("$LOAM" -e '(println (command-line-arguments)) (println (+ 1 2))' a "b c"; echo "status $?")
expect "-e with arguments" "(\"-e\" \"a\" \"b c\")${nl}3${nl}status 0" "$out"
out=$("$LOAM" -e '(car 5)'; echo "status $?")
expect "-e with an error" "ERROR:${nl}    car: 5${nl}    (car 5)${nl}${nl}status 0" "$out"

# -i: the console reads from standard input; its own arguments follow "-i".
out=$(printf '(define x 4)\n(* x x)\n(command-line-arguments)\n' | TMPDIR=$SCRATCH "$LOAM" -i q)
expect "-i" "4${nl}16${nl}(\"-i\" \"q\")" "$out"

# --version: the version string first, then the libraries in use.
out=$("$LOAM" --version; echo "status $?")
version=$("$LOAM" -e '(print version)')
expect "--version first line" "loam $version" "$(printf '%s\n' "$out" | head -1)"
case "$out" in
  *"collector: bdwgc "[0-9]*"SQLite: "*"SSH: libssh.so.4 "[0-9]*"line editor: "*"status 0") ;;
  *) expect "--version libraries" "collector, SQLite, SSH, line editor, status 0" "$out" ;;
esac

# --help: usage, the environment settings, where the manual is; standard output, status 0.
out=$("$LOAM" --help 2>/dev/null; echo "status $?")
for word in "usage: loam" "-e expr" "--strict" "--doc [name]" LISPLIB LOAM_STRICT NO_COLOR \
  "man loam" "man loam-builtins" "status 0"; do
  case "$out" in *"$word"*) ;; *) expect "--help mentions $word" "$word" "$out" ;; esac
done

# Unknown flags and -e without its text: one line of usage on standard error, status 2,
# and no script is looked for.
usage="usage: loam [--strict] [script | - | -e expr | -i] [args ...] | --version | --help | --doc [name]"
# usage_is <complaint> <loam arguments...>
usage_is() {
  complaint=$1
  shift
  err=$("$LOAM" "$@" 2>&1 >/dev/null; echo "status $?")
  expect "usage for $*" "loam: $complaint; $usage${nl}status 2" "$err"
}
usage_is "unknown option -x" -x
usage_is "unknown option --verbose" --verbose nosuch.lsp
usage_is "unknown option -q" --strict -q
usage_is "-e needs an expression" -e
# A flag is recognised only first: later ones belong to the script.
printf '(println (command-line-arguments))\n' > args.lsp
expect "flags after the script" '("args" "-x" "--strict")' "$("$LOAM" args -x --strict)"

# Exit status: 0 after a top-level error by default; 1 with --strict or LOAM_STRICT set,
# for a failing script, a missing one, standard input and -e; 0 again when all goes well.
printf '(println "before")\n(car 5)\n' > fails.lsp
printf '(println "fine")\n' > fine.lsp
# status_is <want> <LOAM_STRICT value> <loam arguments...>
status_is() {
  want=$1 setting=$2
  shift 2
  got=$(LOAM_STRICT=$setting "$LOAM" "$@" >/dev/null 2>&1; echo $?)
  expect "status of LOAM_STRICT=$setting loam $*" "$want" "$got"
}
status_is 0 "" fails
status_is 0 "" nosuch
status_is 1 "" --strict fails
status_is 1 "" --strict nosuch
status_is 1 "" --strict -e "(car 5)"
status_is 0 "" --strict fine
status_is 0 "" --strict -e 1
status_is 1 1 fails
status_is 1 yes nosuch
status_is 0 0 fails
out=$(printf '(car 5)\n' | "$LOAM" --strict -; echo "status $?")
expect "--strict on standard input" "ERROR:${nl}    car: 5${nl}    (car 5)${nl}${nl}status 1" "$out"
# --strict is not seen by the script.
expect "--strict hidden from the script" '("args" "z")' "$("$LOAM" --strict args z)"

finish
