#!/bin/sh
# Program entry: standard input scripts, script names, "#!" lines, exit status.
. "$(dirname "$0")/lib.inc"
nl='
'

out=$(printf '(println 1)\n(car 5)\n(println 2)' | "$LOAM" -; echo "status $?")
expect "stdin script with error" "1${nl}ERROR:${nl}    car: 5${nl}    (car 5)${nl}${nl}status 0" "$out"

out=$(printf '(println "last line without line feed")' | "$LOAM" -)
expect "last line without line feed" "last line without line feed" "$out"

out=$(printf '(println (car (quote (1)))\n(println "unclosed"' | "$LOAM" -)
expect "unbalanced source" "ERROR:${nl}    Quote is unfold" "$out"

out=$(cd "$SCRATCH" && "$LOAM" nosuch; echo "status $?")
expect "missing script" "ERROR:${nl}    Module nosuch not found.${nl}${nl}status 0" "$out"

# With no argument, the program runs the script named by its own base name up to the first ".".
cp "$LOAM" "$SCRATCH/tool.x.bin"
printf '(println "tool ran")\n' > "$SCRATCH/tool.lsp"
out=$(cd "$SCRATCH" && ./tool.x.bin)
expect "script named after the program" "tool ran" "$out"

# A "#!" first line is skipped, so scripts can be executables.
printf '#!%s\n(println "shebang ok")\n' "$LOAM" > "$SCRATCH/run-me"
chmod +x "$SCRATCH/run-me"
out=$("$SCRATCH/run-me")
expect "#! script" "shebang ok" "$out"

# A name is tried as given, then with ".lsp".
printf '(println "found with .lsp")\n' > "$SCRATCH/mod.lsp"
out=$(cd "$SCRATCH" && "$LOAM" mod)
expect "script name without extension" "found with .lsp" "$out"

finish
