#!/bin/sh
# Builds loam and runs every test. Usage: scripts/test.sh [build-dir]
# A new build folder is configured with warnings as errors (as CI builds); a folder that is
# already configured keeps its settings, so the build after `cmake -S . -B build` and
# `cmake --build build` compiles nothing again.
set -e
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOAM_WERROR=ON >/dev/null
elif ! grep -q '^LOAM_WERROR:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "note: $build was configured without -DLOAM_WERROR=ON; warnings do not fail this build"
fi
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
