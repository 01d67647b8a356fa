#!/bin/sh
# SSH sessions against a throwaway OpenSSH server on loopback: authentication with every key
# form and with an encoded password, host-key and algorithm checks, execute and forward.
# This script starts the servers; the Lisp of each case is in ssh/<case>.lsp.
. "$(dirname "$0")/lib.inc"
. "$(dirname "$0")/sshd.inc"
nl='
'
cleanup() {
  sshd_stop_all
  [ -n "${web_pid:-}" ] && kill "$web_pid" 2>/dev/null
  [ -n "${locked_user:-}" ] && usermod -L "$locked_user" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
sshd_keys
ssh-keygen -q -t ed25519 -N '' -f "$SSHD_DIR/other"
sshd_start main
PORT=$SSHD_PORT
D=$SSHD_DIR
here=$(cd "$(dirname "$0")" && pwd)
# run CASE [ARG...]: ssh/CASE.lsp against the server on PORT, with the keys' folder.
run() {
  name=$1
  shift
  (cd "$SCRATCH" && timeout 60 "$LOAM" "$here/ssh/$name.lsp" "$PORT" "$D" "$@" 2>&1)
}

# Every private-key form, each with the server's host key of the matching type; the function's
# result is with-ssh's result.
expect "key forms" "id_rsa (execute forward proxy)
id_ecdsa (execute forward proxy)
id_ed25519 (execute forward proxy)
id_pkcs8 (execute forward proxy)" "$(run key-forms)"

# execute: words joined by spaces, output only on status 0, statuses and signals named,
# standard error dropped, several tasks at once on one connection, operations dead once
# with-ssh has returned.
out=$(run execute)
expect "execute" "a|b|c|
Process exited with status 3
    (execute \"sh\" \"-c\" \"'echo lost; exit 3'\")
Process exited with signal TERM
    (execute \"sh\" \"-c\" \"'kill -TERM \$\$'\")
Param type wrong @ ssh:N
    (execute \"echo\" 1)
Param number wrong @ ssh:N
    (forward 8080 \"127.0.0.1\")
12
returned
ssh: connection closed
    (saved \"true\")
Car empty list
    (car '())
    ( execute forward proxy)
    (with-ssh target key host-key (lambda (e f p) (car '())))
Param type wrong @ ssh:N
    (with-ssh target key host-key \"not a function\")" \
  "$(printf '%s\n' "$out" | sed -E 's/@ ssh:[0-9]+/@ ssh:N/')"

# Refusals before and during the handshake.
out=$(LOAM_RSA_KEY_FILE= run refusals | grep -v '^    (')
expect "refusals" "no key
user password error: illegal base64 data at input byte 3
user password error: private key error!
ssh: host key is empty
ssh: host key is not a public key in authorized-keys form
ssh: handshake failed: host key mismatch
dial tcp :22: missing or invalid host
Param type wrong @ ssh:N" "$(printf '%s\n' "$out" | sed -E 's/@ ssh:[0-9]+/@ ssh:N/')"

# A server whose only key exchange is outside the offered list fails the handshake.
sshd_start oldkex "KexAlgorithms diffie-hellman-group14-sha1"
out=$(cd "$SCRATCH" && timeout 60 "$LOAM" "$here/ssh/old-kex.lsp" "$SSHD_PORT" "$D" 2>&1)
case "$out" in
*"no match for method kex algos"*"diffie-hellman-group14-sha1"*) ;;
*) expect "key exchange refused" "kex error naming the server's method" "$out" ;;
esac

# An encoded password: base64 of the password encrypted for the default RSA key. Needs an
# account with a password, so only where the test may make one (CI runs as root).
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null && command -v chpasswd >/dev/null; then
  user=loamssh
  id "$user" >/dev/null 2>&1 || useradd -M -d /tmp -s /bin/sh "$user" 2>/dev/null
  password=$(openssl rand -hex 12)
  echo "$user:$password" | chpasswd && usermod -U "$user" 2>/dev/null
  locked_user=$user
  openssl genrsa -traditional -out "$SCRATCH/default.pem" 2048 2>/dev/null
  out=$(LOAM_RSA_KEY_FILE=$SCRATCH/default.pem run password "$user" "$password" |
    grep -v '^    (')
  case "$out" in
  "$user${nl}${nl}Access denied"*) ;;
  *) expect "encoded password" "$user, then access denied" "$out" ;;
  esac
fi

# forward: the server's port leads to a local web server; curl fetches through it twice
# (one task pair per connection), and forward returns with an error once the connection ends.
mkdir -p "$SCRATCH/www"
echo "hello through the tunnel" >"$SCRATCH/www/index.html"
WEB=$(free_port)
(cd "$SCRATCH/www" && exec "$PYTHON" -m http.server "$WEB" --bind 127.0.0.1 >/dev/null 2>&1) &
web_pid=$!
wait_port "$WEB"
REMOTE=$(free_port)
out=$(run forward "$REMOTE" "$WEB")
case "$out" in
"second listener: "*"${nl}    (forward remote \"127.0.0.1\" web)${nl}hello through the tunnel${nl}hello through the tunnel${nl}closing${nl}forward ended: ssh: connection closed${nl}    (forward remote \"127.0.0.1\" web)") ;;
*) expect "forward" "two fetches through the tunnel" "$out" ;;
esac

# A server that stops answering: the command stops its own sshd process. Keepalives (every
# second here) find it dead within a few seconds; the waiting execute fails, the session
# ends and later operations fail too. The stopped process is resumed after 15 s unless the
# script has ended by then: an execute that waited without bound would return then.
rm -f "$SCRATCH/stopped"
(
  tries=0
  while [ ! -s "$SCRATCH/stopped" ] && [ $tries -lt 200 ]; do sleep 0.1; tries=$((tries + 1)); done
  tries=0
  while [ ! -f "$SCRATCH/ended" ] && [ $tries -lt 150 ]; do sleep 0.1; tries=$((tries + 1)); done
  kill -CONT "$(cat "$SCRATCH/stopped")" 2>/dev/null
) >/dev/null 2>&1 &
resumer=$!
out=$(LOAM_SSH_KEEPALIVE_SECONDS=1 run keepalive "$SCRATCH/stopped")
touch "$SCRATCH/ended"
wait $resumer
kill "$(cat "$SCRATCH/stopped")" 2>/dev/null
dead='ssh: server not answering: nothing heard for 3 s, keepalives unanswered'
expect "keepalive" "$dead${nl}$dead${nl}returned" "$out"

finish
