#!/bin/sh
# Whole response bodies from a hostile server: a Content-Length far beyond what arrives, and
# compressed bodies that decode past the limit LOAM_HTTP_MAX_DECODED_MB sets, against the
# loopback server of the HTTP script tests. The Lisp is in http-decoding.lsp.
. "$(dirname "$0")/lib.inc"
here=$(cd "$(dirname "$0")" && pwd)
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3

# The server ends when its standard input closes: this script holds the writing end.
mkfifo "$SCRATCH/keep"
"$PYTHON" "$here/../scripts/network/http/lib/server.py" "$SCRATCH/servers" <"$SCRATCH/keep" \
  >"$SCRATCH/ports" 2>/dev/null &
server=$!
exec 3>"$SCRATCH/keep"
trap 'exec 3>&-; kill $server 2>/dev/null; rm -rf "$SCRATCH"' EXIT
tries=0
while [ ! -s "$SCRATCH/ports" ] && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
base="http://127.0.0.1:$(cut -d' ' -f1 "$SCRATCH/ports")"

out=$(LOAM_HTTP_MAX_DECODED_MB=2 "$LOAM" "$here/http-decoding.lsp" "$base" 2>&1)
limit='decoded response body larger than 2 MiB (LOAM_HTTP_MAX_DECODED_MB)'
expect "whole bodies" "-- a Content-Length far beyond what arrives reserves nothing
transfer closed with 268435446 bytes remaining to read
transfer closed with 268435446 bytes remaining to read
address space grew by less than 64 MiB: 1
-- a compressed whole body decodes up to the limit, not past it
2097152
$limit
$limit
$limit
$limit
-- pulled through read, a body is the script's to bound; unencoded bodies have no limit
4194304
4194304
as sent: 1 (31 139)" "$out"

# The default limit, 256 MiB, applies when the setting is unset or not a positive number.
cat >"$SCRATCH/default.lsp" <<LSP
(println (catch (lambda (e) (car (lines e))) (length (httpget "$base/bomb?mb=300"))))
LSP
for setting in "" abc; do
  out=$(LOAM_HTTP_MAX_DECODED_MB=$setting "$LOAM" "$SCRATCH/default.lsp" 2>&1)
  expect "default limit with setting '$setting'" \
    "decoded response body larger than 256 MiB (LOAM_HTTP_MAX_DECODED_MB)" "$out"
done
finish
