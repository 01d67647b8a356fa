#!/bin/bash
# The Windows gate: cross-builds loam.exe (libraries from the cache, see
# scripts/build-windows-deps.sh), checks its headers, then runs it under Wine: console
# output, standard input, redirection to a file and a pipe, the script tests (those that
# test a behaviour Windows changes are listed with their reasons in
# scripts/windows-skipped-tests.txt; the others expect per-system lines where the systems
# differ), the Windows-only tests of tests/windows (console attachment, redirection, the
# registry, argument quoting), and the release archive of scripts/package-windows.sh,
# unpacked and run.
#   scripts/ci-windows.sh [build folder]
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-win}
gate_start=$(date +%s)
# Built for testing only: -O1 without debug information takes about 60% of the processor
# time of the -O2 build with it and links an 18 MB file instead of 105 MB; the warnings
# stay errors.
scripts/build-windows.sh "$build" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" || exit 1
case $build in /*) ;; *) build=$root/$build ;; esac
exe=$build/loam.exe
build_secs=$(($(date +%s) - gate_start))

# One Wine prefix per machine, made once; one wine server for the whole run.
export WINEPREFIX=${LOAM_WINEPREFIX:-$HOME/.cache/loam/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || { echo "ci-windows: wineboot failed" >&2; exit 1; }
fi
wineserver -p 60
trap 'wineserver -k 2>/dev/null' EXIT

# The executable as the script tests call it: tests/windows/wine-loam starts it under Wine.
export LOAM_EXE=$exe
wrapper=$root/tests/windows/wine-loam
# The expected lines marked [windows] apply (see tests/run-script-test).
export LOAM_TEST_OS=windows

failed=0
check() { # name, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failed=$((failed + 1))
  fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; wineserver -k 2>/dev/null' EXIT

# Console output, standard input, a file and a pipe.
hello=$(cd examples && "$wrapper" hello.lsp | tr -d '\r')
check "hello through a pipe" "Hello from loam" "${hello% *}"
printf '(println (+ 1 2))\n' | "$wrapper" - >"$scratch/stdin.txt"
check "script from standard input" "3" "$(tr -d '\r' <"$scratch/stdin.txt")"
(cd examples && "$wrapper" hello.lsp >"$scratch/hello.txt")
check "output redirected to a file" "$hello" "$(tr -d '\r' <"$scratch/hello.txt")"

# Script tests.
skips=scripts/windows-skipped-tests.txt
passed=0
skipped=0
while IFS= read -r script; do
  name=${script#tests/scripts/}
  name=${name%.lsp}
  if grep -q "^$name[[:space:]]" "$skips"; then
    skipped=$((skipped + 1))
    continue
  fi
  if out=$(timeout 120 tests/run-script-test "$wrapper" "$root/$script" 2>&1); then
    passed=$((passed + 1))
  else
    echo "FAIL script/$name"
    echo "$out" | head -40
    failed=$((failed + 1))
  fi
done < <(find tests/scripts -name '*.lsp' -not -path '*/lib/*' -not -path '*/fixtures/*' | sort)
echo "script tests under Wine: $passed passed, $skipped skipped, $failed failed so far"

# Windows-only tests: the platform's unit tests, console and redirection, then the scripts
# of tests/windows/scripts.
if ninja -C "$build" -j"${LOAM_JOBS:-2}" loam_windows_tests >/dev/null &&
  timeout 300 wine "$build/loam_windows_tests.exe" >"$scratch/unit.txt" 2>&1; then
  echo "ok   windows/unit ($(grep -c '^\[       OK' "$scratch/unit.txt") tests)"
else
  echo "FAIL windows/unit"
  tail -40 "$scratch/unit.txt" 2>/dev/null
  failed=$((failed + 1))
fi
for t in console messagebox https; do
  if timeout 300 sh "tests/windows/$t.sh" "$exe"; then
    echo "ok   windows/$t"
  else
    echo "FAIL windows/$t"
    failed=$((failed + 1))
  fi
done
for script in tests/windows/scripts/*.lsp; do
  name=windows/$(basename "$script" .lsp)
  if out=$(timeout 120 tests/run-script-test "$wrapper" "$script" 2>&1); then
    echo "ok   $name"
  else
    echo "FAIL $name"
    echo "$out" | head -40
    failed=$((failed + 1))
  fi
done

# The release archive: built from this build, unpacked, and an example run from it the way a
# user would, in its own folder.
if archive=$(scripts/package-windows.sh "$build" | tail -1) &&
  unzip -q "$archive" -d "$scratch/unpacked"; then
  top=$(ls -d "$scratch"/unpacked/loam-*-windows-x86_64)
  # The archive's copy has Windows line ends; it prints what the checkout's copy prints.
  tour=$(cd "$top" && wine loam.exe examples/tour.lsp 2>&1 | tr -d '\r')
  check "archive: $(basename "$archive") runs its tour" \
    "$(cd examples && "$wrapper" tour.lsp 2>&1 | tr -d '\r')" "$tour"
  check "archive: README and reference" "README.txt builtins.html 1" \
    "$(cd "$top" && ls README.txt builtins.html | paste -sd' ') $(grep -c 'id="b-httpget"' "$top/builtins.html")"
else
  echo "FAIL archive: not built or not unpacked"
  failed=$((failed + 1))
fi

echo "windows gate: $failed failed; libraries and cross build ${build_secs}s, under Wine" \
  "$(($(date +%s) - gate_start - build_secs))s"
[ "$failed" -eq 0 ]
