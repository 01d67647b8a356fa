#!/bin/sh
# Runs clang-tidy 16 with the checks chosen in .clang-tidy over every source and unit test
# in the compilation database of a configured build; any finding fails the run.
# Usage: scripts/ci-tidy.sh [build-dir]   (the normal build, configured by scripts/test.sh)
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# GCC-only warning options in the database are not clang-tidy's business.
run-clang-tidy-16 -p "$build" -j "$(nproc)" -quiet -header-filter='/src/' \
  -extra-arg=-Wno-unknown-warning-option "$(pwd)/(src|tests/unit)/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E -A3 '(warning|error):' "$build/clang-tidy.log" | head -n 200
  echo "clang-tidy: findings (full log: $build/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: no findings in $(grep -c '^clang-tidy-16 ' "$build/clang-tidy.log") files"
