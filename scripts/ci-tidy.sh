#!/bin/sh
# Runs clang-tidy 16 with the checks chosen in .clang-tidy over every source and unit test
# in the compilation database of a configured build; any finding fails the run.
# Usage: scripts/ci-tidy.sh [build-dir]   (the normal build, configured by scripts/test.sh)
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# GCC-only options in the database are not clang-tidy's business: warning options are
# silenced, and code-generation options clang does not know are left out of a copy of it.
db="$build/tidy-db"
mkdir -p "$db"
sed 's/ -fno-tree-sra//g' "$build/compile_commands.json" >"$db/compile_commands.json"
run-clang-tidy-16 -p "$db" -j "$(nproc)" -quiet -header-filter='/src/' \
  -extra-arg=-Wno-unknown-warning-option "$(pwd)/(src|tests/unit)/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E -A3 '(warning|error):' "$build/clang-tidy.log" | head -n 200
  echo "clang-tidy: findings (full log: $build/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: no findings in $(grep -c '^clang-tidy-16 ' "$build/clang-tidy.log") files"
