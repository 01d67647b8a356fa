#!/bin/sh
# The release archive a Windows user downloads: dist/loam-<version>-windows-x86_64.zip with
# the stripped loam.exe, the examples, the reference of the built-ins as one HTML page (made
# by this build's loam-reference.exe, run under Wine) and a short README for Windows
# (doc/windows-readme.txt), text files with Windows line ends. Uses a finished build:
#   scripts/package-windows.sh [build folder]     (default build-win)
# Prints the archive's path last.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-win}
case $build in /*) ;; *) build=$root/$build ;; esac
[ -f "$build/loam.exe" ] || { echo "package-windows: no $build/loam.exe" >&2; exit 1; }
export WINEDEBUG=-all
ninja -C "$build" -j"${LOAM_JOBS:-2}" loam-reference >/dev/null
x86_64-w64-mingw32-strip -o "$build/loam-stripped.exe" "$build/loam.exe"
version=$(wine "$build/loam.exe" -e '(print version)' | tr -d '\r')
case $version in [0-9]*) ;; *) echo "package-windows: no version from loam.exe" >&2; exit 1 ;; esac

name=loam-$version-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
mkdir -p "$dir/examples"
cp "$build/loam-stripped.exe" "$dir/loam.exe"
# Windows paths for the output file: Wine maps / to drive Z:.
wine "$build/loam-reference.exe" html "Z:$dir/builtins.html"
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf doc/windows-readme.txt "$dir/README.txt"
for f in examples/*.lsp; do crlf "$f" "$dir/examples/$(basename "$f")"; done

mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && zip -qr -X "$root/dist/$name.zip" "$name")
echo "dist/$name.zip"
