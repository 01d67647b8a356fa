#!/bin/sh
# The manual page and the Debian package: man -l shows the page; cpack builds a .deb whose
# contents and dependencies dpkg-deb reports; as root, dpkg installs it, /usr/bin/loam
# runs, and dpkg removes it again.
. "$(dirname "$0")/lib.inc"
build=$(dirname "$LOAM")
version=$("$LOAM" -e '(print version)')

# The manual page, as man shows it (wide, so no word is broken across lines).
page=$(MANWIDTH=250 man -l "$build/loam.1" 2>&1)
for word in SYNOPSIS "loam [--strict] [script | - | -e expr | -i] [args ...]" OPTIONS \
  "-e expr" ENVIRONMENT LOAM_STRICT "BUILD SETTINGS" LOAM_STATIC_RUNTIME FILES \
  repl_history.tmp registry.db "EXIT STATUS" EXAMPLES "--doc [name]" "loam-builtins(7)"; do
  case "$page" in *"$word"*) ;; *) expect "manual page shows $word" "$word" "$page" ;; esac
done

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || { echo "SKIP package: $tool not installed"; finish; }
done
[ -f "$build/CPackConfig.cmake" ] || { echo "SKIP package: no CPackConfig.cmake in $build"; finish; }
cpack --config "$build/CPackConfig.cmake" -B "$SCRATCH/pkg" >"$SCRATCH/cpack.log" 2>&1 ||
  { cat "$SCRATCH/cpack.log"; expect "cpack" "a package" "cpack failed"; finish; }
deb=$(ls "$SCRATCH"/pkg/loam_*.deb)

expect "package name and version" "loam $version" "$(dpkg-deb -f "$deb" Package Version | cut -d' ' -f2 | paste -sd' ')"
depends=$(dpkg-deb -f "$deb" Depends)
# libc6 comes from dpkg-shlibdeps; the libraries opened on first use are named, each by the
# package that holds the file --version reports for it.
case "$depends" in *"libc6 (>= "*) ;; *) expect "package depends on libc6" "libc6" "$depends" ;; esac
depends_names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//')
libs=$("$LOAM" --version | grep -o 'lib[a-z0-9]*\.so\.[0-9]*' | sort -u)
expect "--version names the libraries opened on first use" 7 "$(printf '%s\n' "$libs" | wc -l)"
for lib in $libs; do
  pkg=$(dpkg -S "*/$lib" 2>/dev/null | head -1 | cut -d: -f1)
  printf '%s\n' "$depends_names" | grep -qx "$pkg" ||
    expect "package depends on the package of $lib" "$pkg" "$depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/loam ./usr/share/man/man1/loam.1 ./usr/share/man/man7/loam-builtins.7 \
  ./usr/share/doc/loam/builtins.html ./usr/share/doc/loam/examples/repl.lsp \
  ./usr/share/doc/loam/examples/tour.lsp; do
  printf '%s\n' "$contents" | grep -qx "$file" || expect "package holds $file" "$file" "$contents"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP installing the package: needs root"
  finish
fi
if [ -e /usr/bin/loam ] && ! dpkg -s loam >/dev/null 2>&1; then
  echo "SKIP installing the package: /usr/bin/loam exists and is not from the loam package"
  finish
fi
# dpkg takes a lock that apt on the same machine may hold for a while: try again.
dpkg_retry() {
  tries=0
  until dpkg "$@" >"$SCRATCH/dpkg.log" 2>&1; do
    tries=$((tries + 1))
    if ! grep -q "lock" "$SCRATCH/dpkg.log" || [ $tries -ge 60 ]; then
      cat "$SCRATCH/dpkg.log"
      return 1
    fi
    sleep 1
  done
}
trap 'dpkg -r loam >/dev/null 2>&1; rm -rf "$SCRATCH"' EXIT
dpkg_retry -i "$deb" || expect "dpkg -i" "installed" "failed"
expect "installed --version" "loam $version" "$(/usr/bin/loam --version | head -1)"
expect "installed runs a script" "3" "$(cd / && /usr/bin/loam -e '(println (+ 1 2))')"
dpkg_retry -r loam || expect "dpkg -r" "removed" "failed"
[ -e /usr/bin/loam ] && expect "removed" "no /usr/bin/loam" "/usr/bin/loam still there"
finish
