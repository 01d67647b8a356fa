#!/bin/sh
# Runs the concurrency script tests under ThreadSanitizer. Usage: scripts/tsan-concurrency.sh [build-dir]
#
# The collector stops the world by signalling every thread and waiting for each to confirm.
# ThreadSanitizer defers signal handlers to its own safe points, so that handshake times out
# and the collector aborts ("Signals delivery fails constantly"). The scripts therefore run
# with collection switched off (GC_DONT_GC): what is checked is our own synchronisation of
# environments, dictionaries and channels; the collector's is not instrumented anyway.
set -e
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" --target loam
status=0
for script in tests/scripts/concurrency/*.lsp; do
  if GC_DONT_GC=1 TSAN_OPTIONS="halt_on_error=1" tests/run-script-test "$build/loam" "$script"; then
    echo "ok   $script"
  else
    echo "FAIL $script"
    status=1
  fi
done
exit $status
