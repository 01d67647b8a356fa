#!/bin/sh
# Installs what the Windows build and its gate need on Debian 12. Run as root.
# mingw-w64 (POSIX threads variant) cross-compiles; dpkg-dev, tcl, perl, python3,
# unicode-data and the autotools unpack and build the libraries' Debian source packages
# (scripts/build-windows-deps.sh; SQLite's amalgamation and RE2's Unicode tables are made
# on this machine); googletest is the source of the Windows unit tests' GoogleTest; wine64
# runs the executable; Xvfb gives the message box a display and xdotool answers it; openssl
# puts the HTTPS test's CA into the Wine prefix's root store.
set -e
export DEBIAN_FRONTEND=noninteractive
# Debian's source packages: bookworm and its updates (deb-src is not enabled by default).
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
  ! grep -qs '^deb-src' /etc/apt/sources.list; then
  cat >/etc/apt/sources.list.d/debian-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 \
  dpkg-dev tcl unicode-data perl python3 make autoconf automake libtool cmake ninja-build pkg-config \
  nlohmann-json3-dev libboost1.81-dev googletest \
  wine64 wine xvfb xauth xdotool openssl zip unzip >/dev/null
