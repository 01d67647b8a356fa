#!/bin/sh
# Builds the libFuzzer targets (clang 16, ASan + UBSan, the real collector) and runs each
# for a bounded time from its seed corpus in fuzz/corpus/<target>/. Any crash, sanitizer
# report, timeout or out-of-memory fails the run; the input that caused it is kept in
# <build>/fuzz-artifacts/ and printed in base64.
# Usage: scripts/ci-fuzz.sh [build-dir] [seconds-per-target]
#
# ASan runs beside the collector here (clashes and their workarounds: fake stack frames
# are compiled out, the leak checker is off; the collected heap itself is not guarded).
set -e
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
CC=${CC:-clang-16} CXX=${CXX:-clang++-16} cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DLOAM_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
symbolizer=$(command -v llvm-symbolizer-16 || true)
[ -z "$symbolizer" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] && symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
status=0
for target in "$build"/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  work=$build/fuzz-corpus/$name  # new inputs go here, never into the repository
  artifacts=$build/fuzz-artifacts/$name/
  mkdir -p "$work" "$artifacts"
  set -- "$work"
  if [ -d "fuzz/corpus/$name" ]; then set -- "$@" "fuzz/corpus/$name"; fi
  if [ -f "fuzz/$name.dict" ]; then set -- "$@" "-dict=fuzz/$name.dict"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" "$@" -seed=1 \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -artifact_prefix="$artifacts" -print_final_stats=1 >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED"
    grep -v '^#' "$build/fuzz-$name.log" | tail -n 60
    status=1
  else
    grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' \
      "$build/fuzz-$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status
