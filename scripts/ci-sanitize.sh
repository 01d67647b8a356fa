#!/bin/sh
# Builds loam with AddressSanitizer + UndefinedBehaviorSanitizer on the plain heap and runs
# the whole test suite under it. Any sanitizer report fails the run: the process that
# finds one stops with an error, and every report is also written to a log that this
# script checks afterwards (so a report from a child process whose exit status a test
# ignores is caught too). Usage: scripts/ci-sanitize.sh [build-dir]
#
# Why the plain heap: the collector's heap is invisible to ASan (no redzones, reclaimed
# objects handed out again unseen), ASan's fake stack frames hide live pointers from the
# collector, and the leak checker cannot see pointers held in collected objects. With
# LOAM_PLAIN_HEAP every collected object is its own malloc block that ASan guards, and
# nothing is reclaimed, so all three problems go away (see src/plainheap/plain_heap.cpp).
set -e
cd "$(dirname "$0")/.."
# Warnings are errors in the normal build (scripts/test.sh); here GCC's flow warnings
# (maybe-uninitialized inside std::variant, say) fire falsely on instrumented -O1 code.
build=${1:-build-asan}
logs=$(pwd)/$build/sanitizer-logs
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DLOAM_WERROR=OFF -DLOAM_SANITIZE=address -DLOAM_PLAIN_HEAP=ON >/dev/null
cmake --build "$build"
rm -rf "$logs" && mkdir -p "$logs"
# Nothing is ever freed on the plain heap; the RSS limit stops a runaway test cleanly.
export ASAN_OPTIONS="detect_stack_use_after_return=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:hard_rss_limit_mb=6144:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
# A matched suppression must not write a log of its own (the leak checker's default lists
# the suppressions it used), or a suppressed report would fail the gate all the same.
export LSAN_OPTIONS="log_path=$logs/lsan:suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0"
# The signal storm guards the collector's thread hand-shake, which the plain heap does not
# have; three runs here check only that nothing else breaks (the normal suite runs twenty).
export LOAM_STORM_RUNS=3
# Instrumented frames are two to three times larger: a bigger main-thread stack keeps the
# nesting depth the tests expect before the stack guard trips.
ulimit -s 32768
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=$?
if [ -n "$(ls -A "$logs")" ]; then
  echo "sanitizer reports:"
  for f in "$logs"/*; do echo "== $f"; head -n 60 "$f"; done
  status=1
fi
exit $status
