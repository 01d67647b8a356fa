#!/bin/sh
# The reference of the built-ins as `loam --doc` serves it, and as the manual page
# loam-builtins(7) and the HTML page made at build time show it: every name of (globals)
# in each, one entry in full, and an unknown name.
. "$(dirname "$0")/lib.inc"
build=$(dirname "$LOAM")
# Names such as * must not be expanded as file patterns.
set -f
names=$("$LOAM" -e '(for n (globals) (println n))' | sort)

# --doc lists every name, by group, in its usage line; a value is listed by name.
index=$("$LOAM" --doc; echo "status $?")
case "$index" in *"status 0") ;; *) expect "--doc status" "status 0" "$index" ;; esac
for n in $names; do
  case "$index" in
    *"($n "* | *"($n)"* | *"
  $n -> "*) ;;
    *) expect "--doc lists $n" "$n" "(not listed)" ;;
  esac
done

# One entry: the usage line, then the parts in order, the example with what it shows.
out=$("$LOAM" --doc substring)
expect "--doc substring heading" "substring" "$(printf '%s\n' "$out" | head -1 | cut -d' ' -f1)"
parts=$(printf '%s\n' "$out" | grep -E '^[A-Z][a-z]+' | paste -sd' ')
expect "--doc substring parts" "Arguments Returns Errors Example" "$parts"
case "$out" in *"(substring s begin [end])"*) ;; *) expect "--doc substring usage" "(substring s begin [end])" "$out" ;; esac

# A name without an entry: nothing on standard output, the names containing it on standard
# error, status 1.
err=$("$LOAM" --doc ttp 2>&1 >/dev/null; echo "status $?")
expect "--doc unknown" "loam: no built-in named ttp; names containing it: http-request httpget httppost httpws start-http-server
status 1" "$err"
expect "--doc unknown writes nothing to standard output" "" "$("$LOAM" --doc nothing-like-it 2>/dev/null)"

# The HTML page: an entry for every name.
html="$build/builtins.html"
if [ -f "$html" ]; then
  for n in $names; do
    grep -qF "<h3><code>$(printf '%s' "$n" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')</code></h3>" "$html" ||
      expect "HTML reference holds $n" "$n" "(missing)"
  done
else
  expect "HTML reference made" "$html" "(missing)"
fi

# The manual page, as man shows it: a heading for every name.
page="$build/loam-builtins.7"
if [ -f "$page" ] && command -v man >/dev/null; then
  headings=$(MANWIDTH=200 man -l "$page" 2>/dev/null | sed -n 's/^   \([^ ].*\)$/\1/p')
  for n in $names; do
    printf '%s\n' "$headings" | grep -qxF "$n" || expect "manual page has a heading for $n" "$n" "(missing)"
  done
else
  echo "SKIP manual page: scdoc or man not installed"
fi
finish
