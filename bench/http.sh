#!/usr/bin/env bash
# HTTP client benchmark: memory while streaming, and throughput side by side with curl and
# python3's urllib, against the loopback server of the HTTP tests.
#
#   bench/http.sh [loam-executable]     (default: build/loam)
#
# Memory: streaming a 1 GiB response through `read`, and uploading a 100 MB file handle with
# httppost, each with its peak resident size (goal: under 64 MB); httpget of 256 MiB sent as
# 256 KB of gzip (goal: a peak of about twice the body). Throughput: httpget of a 100 MB body against `curl -o /dev/null` (goal: within 1.5x), and 1,000 sequential small
# httpgets against a python3 urllib loop doing the same (goal: ratio at most 1.0). Wall-clock
# medians of RUNS runs (default 3); the figures are rough on a busy machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loam="$(realpath "${1:-$here/../build/loam}")"
runs="${RUNS:-3}"
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server runs until its standard input closes: this script holds the writing end.
mkfifo "$work/keep"
python3 "$here/../tests/scripts/network/http/lib/server.py" "$work/server" <"$work/keep" >"$work/ports" 2>/dev/null &
server=$!
exec 3>"$work/keep"
for _ in $(seq 300); do [ -s "$work/ports" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cut -d' ' -f1 "$work/ports")"

# peak <command...>: runs it, prints "<kilobytes> <output>".
peak() {
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >"$work/out"
  echo "$(cat "$work/rss") $(head -c 200 "$work/out")"
}
# median-ms <command...>: the median wall time of $runs runs, in milliseconds.
median_ms() {
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

echo "== memory (peak resident size)"
read -r kb out < <(peak "$loam" "$here/http.lsp" stream "$base")
echo "stream 1 GiB through read: ${kb} KB peak, $out bytes read"
head -c 104857600 /dev/urandom >"$work/upload.bin"
read -r kb out < <(peak "$loam" "$here/http.lsp" upload "$base" "$work/upload.bin")
echo "upload 100 MB file handle: ${kb} KB peak, server saw: $out (file md5 $(md5sum <"$work/upload.bin" | cut -c1-32))"

read -r kb out < <(peak "$loam" "$here/http.lsp" get-decoded "$base")
awk -v kb="$kb" -v out="$out" 'BEGIN { printf "httpget of 256 MiB decoded from gzip: %d KB peak, %.2fx the body (goal: about 2)\n", kb, kb * 1024 / out }'

cat >"$work/small.py" <<'PY'
import sys, urllib.request
total = 0
for _ in range(1000):
    with urllib.request.urlopen(sys.argv[1] + "/bytes/100") as r:
        total += len(r.read())
print(total)
PY

echo "== throughput (median of $runs runs, milliseconds)"
l=$(median_ms "$loam" "$here/http.lsp" get-big "$base")
c=$(median_ms curl -s -o /dev/null "$base/bytes/104857600")
awk -v l="$l" -v c="$c" 'BEGIN { printf "httpget 100 MB: loam %d, curl -o /dev/null %d, loam/curl %.2f (goal <= 1.5)\n", l, c, l / c }'
l=$(median_ms "$loam" "$here/http.lsp" get-small "$base")
p=$(median_ms python3 "$work/small.py" "$base")
awk -v l="$l" -v p="$p" 'BEGIN { printf "1000 small httpgets: loam %d, python3 urllib %d, loam/python3 %.2f (goal <= 1.0)\n", l, p, l / p }'
