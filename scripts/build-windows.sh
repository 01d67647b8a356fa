#!/bin/sh
# Cross-builds the Windows executable build-win/loam.exe (or <build folder>/loam.exe): the
# libraries first (built once per machine, see scripts/build-windows-deps.sh), then loam
# with mingw-w64. Checks that the result is a GUI-subsystem PE32+ that imports system
# DLLs only. Further arguments go to CMake (the Windows gate builds without debug
# information, see scripts/ci-windows.sh).
#   scripts/build-windows.sh [build folder [CMake options...]]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-win}
[ $# -gt 0 ] && shift
deps=$(scripts/build-windows-deps.sh | tail -1)
# -O2 as the Linux gates build: GCC 12's -O3 reports false overlaps inside std::string.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOAM_WERROR=ON -DLOAM_WINDOWS_DEPS="$deps" "$@" >/dev/null
ninja -C "$build" -j"${LOAM_JOBS:-2}" loam
x86_64-w64-mingw32-strip -o "$build/loam-stripped.exe" "$build/loam.exe"
scripts/check-windows-exe.sh "$build/loam.exe"
