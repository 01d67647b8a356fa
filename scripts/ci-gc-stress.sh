#!/bin/sh
# The collector-stress gate: the script and command-line tests run with LOAM_GC_STRESS set,
# so a thread of the interpreter's own forces a full collection every millisecond. Every
# thread the collector knows (tasks, process readers, the signal and file-watch tasks, the
# gateway's I/O threads and workers, WebSocket and SSH connections, SOCKS5 clients, glob)
# is then stopped and scanned again and again in whatever state it is in: a thread that
# keeps the collector's signals out ends the process, and a value the collector cannot see
# is reclaimed under its user. Reuses the normal build when it is there.
# Usage: scripts/ci-gc-stress.sh [build-dir] [ctest name regex]
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
tests=${2:-^(script|cli)/}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOAM_WERROR=ON >/dev/null
cmake --build "$build"
export LOAM_GC_STRESS=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -R "$tests"
