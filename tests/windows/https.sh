#!/bin/sh
# HTTPS from loam.exe under Wine against a loopback server whose certificate comes from a
# throwaway CA (the HTTP tests' server): trusted once the CA is in the Windows root store of
# the Wine prefix, refused before. The CA is put into the current user's root store through
# the registry and taken out again; every wait is bounded.
# Usage: sh tests/windows/https.sh build-win/loam.exe
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.inc"
key=""
on_exit() {
  [ -n "$key" ] && timeout 60 wine reg delete "$key" /f >/dev/null 2>&1
  exec 3>&- 2>/dev/null
}

# The servers end when their standard input closes (fd 3, closed on exit) or in 5 minutes.
mkfifo "$dir/keep"
python3 "$here/../scripts/network/http/lib/server.py" "$dir/servers" <"$dir/keep" >"$dir/ports" &
exec 3>"$dir/keep"
i=0
while [ ! -s "$dir/ports" ] && [ $i -lt 200 ]; do
  sleep 0.1
  i=$((i + 1))
done
read -r _ https _ ca <"$dir/ports" || { echo "FAIL the test server did not start"; exit 1; }

cat >"$dir/get.lsp" <<'LSP'
(println (catch (lambda (error) error) (httpget (+ "https://127.0.0.1:" (environ "HTTPS_PORT") "/status/200"))))
LSP
# The same with the CA added to the roots of the one request.
cat >"$dir/get-with-ca.lsp" <<'LSP'
(define ca (begin (define f (open (environ "CA_FILE"))) (read f)))
(println (catch (lambda (error) error)
  (http-request "GET" (+ "https://127.0.0.1:" (environ "HTTPS_PORT") "/status/200")
    (lambda (header) (header "cert" ca) (nil)) (nil))))
LSP
get() {
  CA_FILE=$ca HTTPS_PORT=$https timeout 60 wine "$exe" "$dir/$1" 2>&1 </dev/null | tr -d '\r' | head -1
}

expect "an unknown CA is refused" "$(get get.lsp)" "SSL certificate problem: unable to get local issuer certificate"
expect "trusted as an extra root of the request" "$(get get-with-ca.lsp)" "page for 200"

# The CA as the system keeps a root: a key named by its SHA-1 thumbprint whose Blob holds the
# certificate as a serialized property (id 32, the encoded certificate).
openssl x509 -in "$ca" -outform DER -out "$dir/ca.der"
thumb=$(openssl dgst -sha1 -hex <"$dir/ca.der" | sed 's/.*= *//' | tr 'a-f' 'A-F')
size=$(wc -c <"$dir/ca.der")
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
blob="$(le32 32)$(le32 1)$(le32 "$size")$(od -An -v -tx1 "$dir/ca.der" | tr -d ' \n')"
key="HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb"
timeout 60 wine reg add "$key" /v Blob /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 ||
  { echo "FAIL could not add the CA to the root store"; exit 1; }
expect "trusted through the system's root store" "$(get get.lsp)" "page for 200"
exit $fail
