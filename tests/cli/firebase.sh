#!/bin/sh
# firebase-jwt-verify against tokens made here with openssl (throwaway keys and
# certificates) and a loopback key endpoint that announces a max-age.
. "$(dirname "$0")/lib.inc"
here=$(cd "$(dirname "$0")" && pwd)
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
nl='
'
keys=$SCRATCH/keys
mkdir -p "$keys" "$SCRATCH/work"

for k in 1 2; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=signer$k \
    -keyout "$SCRATCH/key$k.pem" -out "$SCRATCH/cert$k.pem" >/dev/null 2>&1
done
# Certificates outside their validity: k3's ended in 2020, k4's begins in 2099.
dated() {  # dated K START END: key$K.pem and cert$K.pem, self-signed for that period
  ca=$SCRATCH/ca$1
  mkdir -p "$ca"
  : >"$ca/index.txt"
  echo 01 >"$ca/serial"
  printf '[ca]\ndefault_ca = d\n[d]\ndatabase = %s\nnew_certs_dir = %s\nserial = %s\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n' \
    "$ca/index.txt" "$ca" "$ca/serial" >"$ca/ca.cnf"
  openssl req -new -newkey rsa:2048 -nodes -subj /CN=signer$1 -keyout "$SCRATCH/key$1.pem" \
    -out "$ca/req.csr" >/dev/null 2>&1
  openssl ca -batch -config "$ca/ca.cnf" -selfsign -keyfile "$SCRATCH/key$1.pem" -in "$ca/req.csr" \
    -startdate "$2" -enddate "$3" -out "$SCRATCH/cert$1.pem" >/dev/null 2>&1
}
dated 3 20200101000000Z 20200201000000Z
dated 4 20990101000000Z 20991231000000Z
# keys.json publishes the certificates named: publish k1 cert1 k2 cert2 ...
publish() {
  "$PYTHON" -c 'import json, sys
a = sys.argv[1:]
print(json.dumps({a[i]: open(a[i + 1]).read() for i in range(0, len(a), 2)}))' "$@" \
    >"$keys/keys.json.tmp"
  mv "$keys/keys.json.tmp" "$keys/keys.json"
}
publish k1 "$SCRATCH/cert1.pem" k3 "$SCRATCH/cert3.pem" k4 "$SCRATCH/cert4.pem"

"$PYTHON" "$here/key-server.py" "$keys" "$SCRATCH/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$SCRATCH"' EXIT
tries=0
while [ ! -f "$SCRATCH/port" ] && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
export LOAM_FIREBASE_KEY_URL="http://127.0.0.1:$(cat "$SCRATCH/port")/keys"
export LOAM_FIREBASE_PROJECT_ID=proj-test
export LOAM_FIREBASE_ISSUER_PREFIX=https://issuer.test/

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
enc() { printf '%s' "$1" | b64url; }
# token KEYFILE KID CLAIMS [ALG]: a token signed with RS256 by KEYFILE.
token() {
  h=$(enc "{\"alg\":\"${4:-RS256}\",\"kid\":\"$2\",\"typ\":\"JWT\"}")
  c=$(enc "$3")
  printf '%s.%s.%s' "$h" "$c" "$(printf '%s' "$h.$c" | openssl dgst -sha256 -sign "$1" | b64url)"
}
now=$(date +%s)
iss=https://issuer.test/proj-test
claims() {  # claims EXTRA: valid claims for proj-test, then EXTRA members
  printf '{"iss":"%s","aud":"proj-test","sub":"u1","iat":%s,"exp":%s,"auth_time":%s%s}' \
    "$iss" $((now - 10)) $((now + 600)) $((now - 20)) "$1"
}
user=',"user_id":"u1","email":"a@b.test","email_verified":true,"name":"<Ann & Bo>","picture":"http://p.test/a.png"'
good=$(token "$SCRATCH/key1.pem" k1 "$(claims "$user")")
bare=$(token "$SCRATCH/key1.pem" k1 "$(claims "")")
other_key=$(token "$SCRATCH/key2.pem" k1 "$(claims "")")
unknown_kid=$(token "$SCRATCH/key1.pem" k9 "$(claims "")")
expired_cert=$(token "$SCRATCH/key3.pem" k3 "$(claims "")")
future_cert=$(token "$SCRATCH/key4.pem" k4 "$(claims "")")
# The signature's first character changed (its last one may carry only padding bits).
sig=${good##*.}
case $sig in A*) swapped=B${sig#?} ;; *) swapped=A${sig#?} ;; esac
tampered=${good%.*}.$swapped
# The same signature bytes spelt otherwise: padded, or with a stray bit after the last byte.
padded="$good=="
stray=$("$PYTHON" -c 'import sys
a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
t = sys.argv[1]
print(t[:-1] + a[a.index(t[-1]) ^ 1])' "$good")
# "none": no signature at all; HS256: an HMAC keyed with the published certificate.
h_none=$(enc '{"alg":"none","kid":"k1","typ":"JWT"}')
c_bare=$(enc "$(claims "")")
alg_none="$h_none.$c_bare."
h_hs=$(enc '{"alg":"HS256","kid":"k1","typ":"JWT"}')
hexkey=$(od -An -tx1 "$SCRATCH/cert1.pem" | tr -d ' \n')
alg_hs256="$h_hs.$c_bare.$(printf '%s' "$h_hs.$c_bare" | openssl dgst -sha256 -mac HMAC -macopt hexkey:"$hexkey" -binary | b64url)"
expired=$(token "$SCRATCH/key1.pem" k1 "{\"iss\":\"$iss\",\"aud\":\"proj-test\",\"iat\":1,\"exp\":$((now - 5))}")
future=$(token "$SCRATCH/key1.pem" k1 "{\"iss\":\"$iss\",\"aud\":\"proj-test\",\"iat\":$((now + 3600)),\"exp\":$((now + 7200))}")
bad_iss=$(token "$SCRATCH/key1.pem" k1 "{\"iss\":\"https://issuer.test/other\",\"aud\":\"other\",\"exp\":1}")
bad_aud=$(token "$SCRATCH/key1.pem" k1 "{\"iss\":\"$iss\",\"aud\":\"other\",\"exp\":1}")

run() { (cd "$SCRATCH/work" && "$LOAM" main.lsp); }
prelude='(define (try tok) (catch (lambda (e) (car (lines e))) (firebase-jwt-verify tok)))'
requests() { wc -l <"$keys/requests.log" | tr -d ' '; }

cat >"$SCRATCH/work/main.lsp" <<LSP
$prelude
(println (try "$good"))
(println (try "$bare"))
(println (try "$other_key"))
(println (try "$tampered"))
(println (try "$padded"))
(println (try "$stray"))
(println (try "$unknown_kid"))
(println (try "$expired_cert"))
(println (try "$future_cert"))
(println (try "$alg_none"))
(println (try "$alg_hs256"))
(println (try "$expired"))
(println (try "$future"))
(println (try "$bad_iss"))
(println (try "$bad_aud"))
(println (try "a.b"))
LSP
f='Firebase token verification failed: '
expect "verification steps" "{\"uid\":\"u1\",\"email\":\"a@b.test\",\"emailVerified\":true,\"name\":\"\\u003cAnn \\u0026 Bo\\u003e\",\"picture\":\"http://p.test/a.png\",\"iss\":\"$iss\",\"aud\":\"proj-test\",\"auth_time\":$((now - 20)),\"user_id\":\"u1\",\"sub\":\"u1\",\"iat\":$((now - 10)),\"exp\":$((now + 600))}
{\"uid\":\"u1\",\"email\":\"\",\"emailVerified\":false,\"name\":\"\",\"picture\":\"\",\"iss\":\"$iss\",\"aud\":\"proj-test\",\"auth_time\":$((now - 20)),\"user_id\":\"\",\"sub\":\"u1\",\"iat\":$((now - 10)),\"exp\":$((now + 600))}
${f}invalid signature: the signature does not match
${f}invalid signature: the signature does not match
${f}invalid signature: illegal base64 data at input byte 342
${f}invalid signature: illegal base64 data at input byte 341
${f}invalid signature: no signing key with id \"k9\"
${f}invalid signature: the certificate of signing key \"k3\" has expired
${f}invalid signature: the certificate of signing key \"k4\" is not yet valid
${f}invalid signature: algorithm \"none\" is not RS256
${f}invalid signature: algorithm \"HS256\" is not RS256
${f}token is expired
${f}token is not yet valid
${f}invalid issuer: expected $iss, got https://issuer.test/other
${f}invalid audience: expected proj-test, got other
${f}invalid token format: expected 3 parts, got 2" "$(run)"
expect "one fetch for the run" "1" "$(requests)"

# Many tasks verifying at once in a fresh process share one fetch.
: >"$keys/requests.log"
cat >"$SCRATCH/work/main.lsp" <<LSP
$prelude
(define c (chan 100))
(define (spawn n) (if (> n 0) (begin (go (c (try "$good"))) (spawn (- n 1)))))
(spawn 100)
(define expected (try "$good"))
(define (collect n ok) (if (> n 0) (collect (- n 1) (if (eq (c) expected) (+ ok 1) ok)) ok))
(println (collect 100 0))
LSP
expect "100 concurrent verifications" "100" "$(run)"
expect "100 concurrent verifications fetch once" "1" "$(requests)"

# Rotation: after max-age the keys are fetched again and a new key id is accepted; a key
# no longer published is not. A failed refresh keeps the old keys serving.
: >"$keys/requests.log"
echo 1 >"$keys/max-age"
rotated=$(token "$SCRATCH/key2.pem" k2 "$(claims "")")
cat >"$SCRATCH/work/main.lsp" <<LSP
$prelude
(println (try "$bare"))
(println (try "$rotated"))
(sleep 1600)
(println (try "$rotated"))
(println (try "$bare"))
LSP
(sleep 0.8 && publish k2 "$SCRATCH/cert2.pem") &
publisher=$!
out=$(run)
wait $publisher
user_bare="{\"uid\":\"u1\",\"email\":\"\",\"emailVerified\":false,\"name\":\"\",\"picture\":\"\",\"iss\":\"$iss\",\"aud\":\"proj-test\",\"auth_time\":$((now - 20)),\"user_id\":\"\",\"sub\":\"u1\",\"iat\":$((now - 10)),\"exp\":$((now + 600))}"
expect "key rotation" "$user_bare
${f}invalid signature: no signing key with id \"k2\"
$user_bare
${f}invalid signature: no signing key with id \"k1\"" "$out"
expect "key rotation fetches twice" "2" "$(requests)"

# Each key serves by its own certificate: an expired one among them stops only itself.
: >"$keys/requests.log"
publish k1 "$SCRATCH/cert1.pem" k3 "$SCRATCH/cert3.pem"
cat >"$SCRATCH/work/main.lsp" <<LSP
$prelude
(println (try "$bare"))
(sleep 1600)
(println (try "$bare"))
(println (try "$bare"))
(println (try "$expired_cert"))
LSP
(sleep 0.8 && touch "$keys/fail") &
publisher=$!
out=$(run)
wait $publisher
expect "failed refresh keeps the old keys" "$user_bare${nl}$user_bare${nl}$user_bare${nl}${f}invalid signature: the certificate of signing key \"k3\" has expired" "$out"
expect "failed refresh is not retried at once" "2" "$(requests)"

# Without any keys the failure says why.
printf '%s\n(println (try "%s"))\n' "$prelude" "$bare" >"$SCRATCH/work/main.lsp"
expect "endpoint failing" "${f}signing keys unavailable: GET $LOAM_FIREBASE_KEY_URL: status 500" "$(run)"
rm -f "$keys/fail"

# The built-in settings: the default project and issuer.
printf '%s\n(println (try "%s"))\n' "$prelude" "$bare" >"$SCRATCH/work/main.lsp"
out=$(unset LOAM_FIREBASE_PROJECT_ID LOAM_FIREBASE_ISSUER_PREFIX; run)
expect "default settings" "${f}invalid issuer: expected https://securetoken.google.com/tessaver-chat, got $iss" "$out"
finish
