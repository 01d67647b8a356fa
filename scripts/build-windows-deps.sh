#!/bin/bash
# Builds the libraries of the Windows executable with mingw-w64, from Debian's own source
# packages, as static archives into a cache folder outside the checkout:
#   ${LOAM_WINDOWS_DEPS_CACHE:-$HOME/.cache/loam/windows-deps}/<hash of this script>
# A machine builds them once: a finished prefix holds a ".complete" file and is reused; a
# change to this script (a version, a flag) makes a new prefix. Prints the prefix last.
#
# The toolchain comes from scripts/install-windows-deps.sh. Only the libraries themselves
# are built (no programs, tests, documentation or examples), in two lanes side by side so
# that one lane's serial steps (configure, code generators) overlap the other's
# compiling: the network stack (zlib, OpenSSL, curl, libssh, libpng) and the rest (SQLite,
# libgc, RE2, qrencode, GoogleTest). The time each one took, with the other lane running
# beside it, is written to <prefix>/build-times.txt.
#
# Environment: LOAM_WINDOWS_DEPS_CACHE (cache root), LOAM_WINDOWS_DEPS_PREFIX (use this
# prefix instead of the hashed one, for working on this script), LOAM_JOBS (default 2).
# Arguments, if any, name the only libraries to build (also for working on this script).
set -euo pipefail

# Source packages, pinned. When a pinned version is no longer on the mirror, the newest
# bookworm version is taken with a warning (bookworm-security is not reachable everywhere,
# so the pins are versions of bookworm itself or its point releases).
PINS=(
  "zlib=1:1.2.13.dfsg-1"
  "openssl=3.0.17-1~deb12u2"
  "libpng1.6=1.6.39-2+deb12u5"
  "qrencode=4.1.1-1"
  "sqlite3=3.40.1-2+deb12u2"
  "re2=20220601+dfsg-1"
  "curl=7.88.1-10+deb12u15"
  "libssh=0.10.6-0+deb12u2"
  "libgc=1:8.2.2-3"
)

HOST=x86_64-w64-mingw32
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"
JOBS=${LOAM_JOBS:-2}
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(dirname "$here")
hash=$(sha256sum "$0" | cut -c1-16)
cache_root=${LOAM_WINDOWS_DEPS_CACHE:-$HOME/.cache/loam/windows-deps}
PREFIX=${LOAM_WINDOWS_DEPS_PREFIX:-$cache_root/$hash}

if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

for tool in "$CC" "$CXX" "$HOST-ar" "$HOST-ranlib" "$HOST-windres" cmake dpkg-source tclsh; do
  command -v "$tool" >/dev/null || {
    echo "build-windows-deps: $tool missing; run scripts/install-windows-deps.sh" >&2
    exit 1
  }
done

mkdir -p "$PREFIX"/{include,lib/pkgconfig}
work=$PREFIX/.work
mkdir -p "$work/src"
times=$PREFIX/build-times.txt
[ -f "$times" ] || : >"$times"
log() { echo "build-windows-deps: $*" >&2; }

# Unpacks the pinned source package (or bookworm's when the pin is gone) into $work/<pkg>
# and prints that folder. Sources without a reachable Debian part are unpacked from the
# upstream tarball that the package names, with a warning.
fetch() {
  local pin=$1 pkg=${1%%=*}
  local dir=$work/$pkg
  if [ ! -d "$dir" ]; then
    (
      cd "$work/src"
      if ! apt-get source --download-only -qq "$pin" >/dev/null 2>&1; then
        log "warning: $pin not downloadable; taking $pkg/bookworm"
        apt-get source --download-only -qq "$pkg/bookworm" >/dev/null 2>&1 || true
      fi
      local dsc
      dsc=$(ls -t "${pkg}"_*.dsc 2>/dev/null | head -1)
      [ -n "$dsc" ] || { log "no source package for $pkg"; exit 1; }
      rm -rf "$dir.tmp" && mkdir "$dir.tmp"
      if ! dpkg-source -x "$dsc" "$dir.tmp/src" >/dev/null 2>&1; then
        local orig
        orig=$(ls "${pkg}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
        [ -n "$orig" ] || { log "cannot unpack $dsc"; exit 1; }
        log "warning: $dsc incomplete on the mirror; building the upstream tarball $orig"
        mkdir "$dir.tmp/src" && tar xf "$orig" -C "$dir.tmp/src" --strip-components=1
      fi
      mv "$dir.tmp/src" "$dir" && rm -rf "$dir.tmp"
    ) || exit 1
  fi
  echo "$dir"
}

pin_of() {
  local p
  for p in "${PINS[@]}"; do [ "${p%%=*}" = "$1" ] && { echo "$p"; return; }; done
  echo "$1"
}

# Runs one library's build function, timing it: the time it took and the processor time
# it used (user + system, all its processes), which does not depend on what else runs.
build() {
  local name=$1
  if [ -f "$PREFIX/.done-$name" ]; then return; fi
  local start=$(date +%s)
  log "building $name"
  local src=/usr/src/googletest
  [ "$name" = googletest ] || src=$(fetch "$(pin_of "$name")")
  set +e
  local TIMEFORMAT='%U %S'
  {
    time {
      (
        set -e
        cd "$src"
        "build_$name"
      ) >"$work/$name.log" 2>&1
    }
  } 2>"$work/$name.cpu"
  local status=$?
  set -e
  if [ $status -ne 0 ]; then
    log "$name failed; last lines of $work/$name.log:"
    tail -30 "$work/$name.log" >&2
    exit 1
  fi
  local secs=$(($(date +%s) - start)) cpu
  cpu=$(awk '{ printf "%d", $1 + $2 }' "$work/$name.cpu")
  printf '%-10s %-28s %5ss  cpu %5ss\n' "$name" "$(pin_of "$name" | cut -d= -f2)" "$secs" \
    "$cpu" >>"$times"
  touch "$PREFIX/.done-$name"
}

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=
# Configures, builds and installs the CMake project in the current folder (or in
# $CMAKE_SOURCE when set) for Windows, static and in Release, with the library's own options.
cmake_lib() {
  local source=${CMAKE_SOURCE:-.}
  cmake -S "$source" -B "$work/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$checkout/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_FIND_ROOT_PATH="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= \
    -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" "$@"
  cmake --build "$work/$name-build" -j"$JOBS"
  cmake --install "$work/$name-build"
}

# write_pc <file name> <Name> <Description> <Version> <library>: the pkg-config file of a
# library built without one.
write_pc() {
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $2
Description: $3
Version: $4
Libs: -L\${libdir} -l$5
Cflags: -I\${includedir}
EOF
}

build_zlib() {
  # Debian's tarball leaves out the win32 makefiles; the library is its fifteen C files.
  local f
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
    inflate inftrees trees uncompr zutil; do
    "$CC" -O2 -Wall -D_LARGEFILE64_SOURCE=1 -c "$f.c" -o "$f.o"
  done
  "$HOST-ar" rcs "$PREFIX/lib/libz.a" ./*.o
  cp zlib.h zconf.h "$PREFIX/include/"
  write_pc zlib zlib "zlib compression library" 1.2.13 z
}

build_openssl() {
  # no-module: the legacy provider is built into libcrypto, as nothing can load it. The
  # configuration, engine and module folders are ones only administrators can write, never
  # paths of this machine (which would name folders any user could create on Windows).
  # Configure takes "C:/..." for a relative path and puts the prefix before it, so the
  # folders are given to make, which passes them to the compiler.
  local ssl="C:/Program Files/Common Files/SSL"
  local dirs=(OPENSSLDIR="$ssl" ENGINESDIR="$ssl/engines-3" MODULESDIR="$ssl/ossl-modules")
  ./Configure mingw64 no-shared no-tests no-module no-dso no-engine \
    --prefix="$PREFIX" --libdir=lib --openssldir="$ssl" \
    CC="$CC" CXX="$CXX" AR="$HOST-ar" RANLIB="$HOST-ranlib" RC="$HOST-windres"
  make -j"$JOBS" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}

build_libpng1.6() {
  cmake_lib -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -Dld-version-script=OFF
}

build_qrencode() {
  cmake_lib -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON -DWITH_TESTS=OFF
}

build_sqlite3() {
  # The flags are Debian's, without loadable extensions.
  local flags="-O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1
    -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_OMIT_LOAD_EXTENSION"
  # The library is the one amalgamation file sqlite3.c, the same for every system: its
  # generators (lemon, mkkeywordhash, Tcl scripts) run on this machine straight from the
  # portable makefile, without a configure step; then it is compiled for Windows.
  mkdir -p bld && cd bld
  make -f ../main.mk TOP=.. BCC=gcc TCC=gcc "AR=ar cr" RANLIB=ranlib sqlite3.c
  # shellcheck disable=SC2086
  "$CC" $flags -c sqlite3.c -o sqlite3.o
  "$HOST-ar" rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$PREFIX/include/"
  write_pc sqlite3 SQLite "SQL database engine" 3.40.1 sqlite3
}

build_re2() {
  # Debian's tarball leaves out the generated Unicode tables: made again, as Debian does,
  # from unicode-data.
  make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake_lib -DRE2_BUILD_TESTING=OFF
  # Its CMake build installs no pkg-config file; the Makefile's, filled in as it does.
  sed -e "s#@includedir@#$PREFIX/include#" -e "s#@libdir@#$PREFIX/lib#" re2.pc \
    >"$PREFIX/lib/pkgconfig/re2.pc"
}

build_curl() {
  # libcurl alone, through its CMake build: HTTP and HTTPS (what fetching uses, with
  # proxies and compressed answers), OpenSSL as the only TLS library, zlib, the threaded
  # resolver, IPv6; no other protocol, no HTTP/2, IDN, PSL, brotli, zstd or SSH, no CA file
  # or folder of this machine, no curl program, manual or tests. CURL_STATICLIB keeps its
  # functions from being exported by the executable. Its try-compiles link against the
  # static OpenSSL, which needs the system libraries named here.
  cmake_lib -DBUILD_CURL_EXE=OFF -DCURL_STATICLIB=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON -DZLIB_ROOT="$PREFIX" -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_IPV6=ON \
    -DENABLE_THREADED_RESOLVER=ON -DPICKY_COMPILER=OFF \
    -DCMAKE_C_FLAGS=-DCURL_STATICLIB \
    -DCMAKE_C_STANDARD_LIBRARIES="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32"
}

build_libssh() {
  # libssh reaches for OpenSSL's engines (only to load a PKCS#11 engine, which is off here),
  # and OpenSSL is built without them: those calls become "no engine".
  cat >"$work/no-engine.h" <<'EOF'
#define ENGINE_load_builtin_engines()
#define ENGINE_by_id(id) NULL
#define ENGINE_init(e) 0
#define ENGINE_finish(e) 0
#define ENGINE_free(e) 0
#define ENGINE_cleanup()
EOF
  cmake_lib -DCMAKE_C_FLAGS="-include $work/no-engine.h" -DWITH_GSSAPI=OFF \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DWITH_PCAP=OFF -DWITH_NACL=OFF \
    -DWITH_SYMBOL_VERSIONING=OFF -DWITH_ZLIB=ON -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_ROOT="$PREFIX"
}

build_libgc() {
  # Native Win32 threads: winpthreads and std::thread make ordinary Win32 threads, which the
  # collector suspends and scans once they registered themselves (GC_register_my_thread),
  # as every thread our code starts does. The pthreads mode is for pthreads-win32 and wants
  # every thread made through GC_pthread_create. Atomic operations are the compiler's
  # (configure cannot test them when cross-compiling and would ask for libatomic_ops).
  # Its CMake build would take winpthreads as the thread library, hence configure.
  ./configure --host="$HOST" CC="$CC" CXX="$CXX" --prefix="$PREFIX" --disable-shared \
    --enable-static --disable-dependency-tracking --enable-threads=win32 \
    --enable-cplusplus --enable-parallel-mark --with-libatomic-ops=none \
    --enable-large-config --disable-docs CFLAGS="-O2" CXXFLAGS="-O2 -DGC_NOT_DLL"
  make -j"$JOBS" libgc.la libgccpp.la
  make install-libLTLIBRARIES install-pkgincludeHEADERS install-pkgconfigDATA
  # gc.h declares its functions dllimport unless told the library is linked statically.
  sed -i 's|^Cflags: .*|& -DGC_NOT_DLL|' "$PREFIX/lib/pkgconfig/bdw-gc.pc"
}

build_googletest() {
  # For the Windows-only unit tests (tests/windows): Debian's GoogleTest sources, as the
  # googletest package installs them.
  CMAKE_SOURCE=/usr/src/googletest cmake_lib -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF
}

build_headers() {
  # Header-only libraries come from the build machine's packages: Boost 1.81 (Asio, Beast
  # and what they use) and nlohmann-json, with the latter's CMake package files, whose
  # paths are relative to where they lie.
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
  mkdir -p "$PREFIX/share/cmake"
  rm -rf "$PREFIX/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# Named libraries only (for working on this script): built, but the prefix stays unfinished.
if [ $# -gt 0 ]; then
  for lib in "$@"; do build "$lib"; done
  exit 0
fi

# The sources first, one download at a time; then the two lanes.
start_all=$(date +%s)
for lib in zlib openssl libpng1.6 qrencode sqlite3 re2 curl libssh libgc; do
  [ -f "$PREFIX/.done-$lib" ] || fetch "$(pin_of "$lib")" >/dev/null
done
printf '%-10s %-28s %5ss\n' sources "(download, unpack)" "$(($(date +%s) - start_all))" >>"$times"
# Each lane is a job of its own, so that set -e holds inside it.
(for lib in zlib openssl curl libssh libpng1.6; do build "$lib"; done) &
network_lane=$!
(for lib in sqlite3 libgc re2 qrencode googletest; do build "$lib"; done) &
other_lane=$!
status=0
wait "$network_lane" || status=1
wait "$other_lane" || status=1
[ $status -eq 0 ] || exit 1
build_headers
printf '%-10s %-28s %5ss\n' total "" "$(($(date +%s) - start_all))" >>"$times"
rm -rf "$work"
touch "$PREFIX/.complete"
cat "$times" >&2
echo "$PREFIX"
