#!/bin/sh
# Builds loam with ThreadSanitizer on the plain heap and runs the tests that exercise
# threads under it (the collector cannot be used: TSan holds back the signal the
# collector stops threads with, so a collection never completes). Any report fails the
# run. Usage: scripts/ci-tsan.sh [build-dir] [ctest name regex]
set -e
cd "$(dirname "$0")/.."
# Warnings are errors in the normal build (scripts/test.sh); here GCC's flow warnings
# (maybe-uninitialized inside std::variant, say) fire falsely on instrumented -O1 code.
build=${1:-build-tsan}
tests=${2:-[Cc]oncurren|[Tt]hread|[Cc]hannel}
logs=$(pwd)/$build/sanitizer-logs
# GCC warns that TSan does not model atomic_thread_fence; the bindings' fences guard only
# atomic words, which TSan checks on their own.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -Wno-tsan" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DLOAM_WERROR=OFF -DLOAM_SANITIZE=thread -DLOAM_PLAIN_HEAP=ON >/dev/null
cmake --build "$build"
rm -rf "$logs" && mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -R "$tests" || status=$?
if [ -n "$(ls -A "$logs")" ]; then
  echo "sanitizer reports:"
  for f in "$logs"/*; do echo "== $f"; head -n 80 "$f"; done
  status=1
fi
exit $status
