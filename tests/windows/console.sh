#!/bin/sh
# Console behaviour of the windowed loam.exe under Wine: a script's output reaches a file,
# a pipe and the console of a cmd.exe that started it, and "-" reads the script from
# standard input. Usage: sh tests/windows/console.sh build-win/loam.exe
. "$(dirname "$0")/lib.inc"
printf '(println "out" (+ 1 2) "✓")\n' >"$dir/s.lsp"
cp "$exe" "$dir/loam.exe"
cd "$dir" || exit 1

timeout 60 wine loam.exe s.lsp >file.txt 2>/dev/null
expect "redirected to a file" "$(cat file.txt)" "out 3 ✓"

expect "through a pipe" "$(timeout 60 wine loam.exe s.lsp 2>/dev/null | cat)" "out 3 ✓"

expect "script from standard input" "$(timeout 60 wine loam.exe - <s.lsp 2>/dev/null | cat)" \
  "out 3 ✓"

# Started by cmd.exe: the standard handles are cmd's; the text may gain CR LF line ends.
got=$(timeout 60 wine cmd /c loam.exe s.lsp 2>/dev/null | tr -d '\r')
expect "started from cmd /c" "$got" "out 3 ✓"

# With a terminal, Wine gives cmd.exe a console: the windowed program attaches to it.
if command -v script >/dev/null 2>&1; then
  got=$(timeout 60 script -qc "wine cmd /c loam.exe s.lsp" /dev/null 2>/dev/null |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r' | grep -a "out 3")
  expect "console of cmd /c on a terminal" "$got" "out 3 ✓"
fi
exit $fail
