#!/bin/sh
# Installs every Debian 12 package the build and the tests need. Run as root.
# loam opens libcurl, SQLite, libcrypto, libssh, qrencode, libpng and libedit when a script first
# needs them, so their runtime packages are named on their own line: the -dev packages are
# for building only. scdoc makes the manual page; man-db shows it, and dpkg-dev and file
# let cpack compute the Debian package's dependencies.
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libgc-dev libre2-dev libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev \
  libboost1.81-dev libssh-dev libqrencode-dev libpng-dev libedit-dev \
  libgtest-dev nlohmann-json3-dev libsimdjson-dev \
  libcurl4 libsqlite3-0 libssl3 libssh-4 libqrencode4 libpng16-16 libedit2 \
  zbar-tools curl openssl openssh-server openssh-client python3 tmux \
  scdoc man-db dpkg-dev file \
  clang-format clang-16 clang-tidy-16 libclang-rt-16-dev \
  xdg-utils libglib2.0-bin zenity xvfb xdotool x11-apps >/dev/null
