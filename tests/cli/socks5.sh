#!/bin/sh
# The SOCKS5 proxy of an SSH session, against a throwaway OpenSSH server on loopback: curl
# through both routes, raw-byte probes of every reply, the reports, many clients at once, a
# destination that never answers, and a server that dies under a live connection. This
# script starts the servers; the Lisp is in socks5/*.lsp.
. "$(dirname "$0")/lib.inc"
. "$(dirname "$0")/sshd.inc"
here=$(cd "$(dirname "$0")" && pwd)
nl='
'
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  sshd_stop_all
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
sshd_keys
sshd_start main
D=$SSHD_DIR

mkdir -p "$SCRATCH/www"
echo "hello through the proxy" >"$SCRATCH/www/index.html"
WEB=$(free_port)
(cd "$SCRATCH/www" && exec "$PYTHON" -m http.server "$WEB" --bind 127.0.0.1 >/dev/null 2>&1) &
pids="$pids $!"
# A port whose accept queue is full: connecting to it neither succeeds nor fails.
"$PYTHON" - "$SCRATCH/stalled" <<'PY' &
import socket, sys, time
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(0)
held = []
for _ in range(3):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(l.getsockname())
    held.append(c)
time.sleep(0.5)
open(sys.argv[1] + ".tmp", "w").write(str(l.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(90)
PY
pids="$pids $!"
PROXY=$(free_port)
BARE=$(free_port)
CLOSED=$(free_port)
wait_port "$WEB"
tries=0
while [ ! -f "$SCRATCH/stalled" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
STALLED=$(cat "$SCRATCH/stalled")

(cd "$SCRATCH" && exec timeout 120 "$LOAM" "$here/socks5/proxy.lsp" "$SSHD_PORT" "$D" "$PROXY" \
  "$BARE" >"$SCRATCH/proxy.out" 2>&1) &
loam_pid=$!
pids="$pids $loam_pid"
wait_port "$PROXY" && wait_port "$BARE"

# curl through both routes.
for host in 127.0.0.1 localhost; do
  out=$(curl -s --max-time 20 --socks5-hostname "127.0.0.1:$PROXY" "http://$host:$WEB/index.html")
  expect "curl via $host" "hello through the proxy" "$out"
done

out=$("$PYTHON" "$here/socks5-probe.py" "$PROXY" "$BARE" "$WEB" "$CLOSED" "$STALLED" 2>&1)
expect "probes" "version 4 closed: True
half greeting closed: True
user/pass only, bind: 0500 05070001000000000000 True
address type 2: 05080001000000000000 True
through ssh: 05000001000000000000 hello through the proxy
direct: 05000001 True True hello through the proxy
ssh refused: 05040001000000000000 True
direct refused: 05040001000000000000 True
ipv6 refused: 05040001000000000000 True
needProxy fails: 05040001000000000000 True
long name: 05040001000000000000 True
no needProxy: 05040001000000000000 True
concurrent: 60 of 60
stalled: 05040001000000000000 True" "$out"

# A connection held open through SSH when the server's session process dies: its relay ends
# with the transport's error, and later SSH routes fail at once.
"$PYTHON" - "$PROXY" "$WEB" "$SCRATCH/held" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"\x05\x01\x00")
s.recv(2)
s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + int(sys.argv[2]).to_bytes(2, "big"))
reply = s.recv(10)
open(sys.argv[3], "w").write(reply.hex())
try:
    s.recv(1)
except OSError:
    pass
PY
held_pid=$!
tries=0
while [ ! -s "$SCRATCH/held" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
# The session's own sshd processes are the listener's children; the listener stays.
children_of() {
  for stat in /proc/[0-9]*/stat; do
    read -r line <"$stat" 2>/dev/null || continue
    set -- $line
    [ "$4" = "$parent" ] && echo "$1"
  done
}
for parent in $(cat "$SSHD_DIR/pids"); do
  for child in $(children_of); do kill "$child"; done
done
wait "$held_pid"
s=$(printf '\005\001\000\005\001\000\001\177\000\000\001\000\120' | timeout 10 "$PYTHON" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.stdin.buffer.read())
print((s.recv(2) + s.recv(10)).hex())' "$PROXY")
expect "ssh route after the server died" "050005040001000000000000" "$s"
sleep 0.3
kill "$loam_pid" 2>/dev/null

# The reports (each kind once; an error's trace lines dropped); libssh's and the resolver's
# own texts are cut to their stable part. "EOF | SOCKS5" is wait_port's connection.
reports=$(grep '^report:' "$SCRATCH/proxy.out" | sed -E \
  -e 's/(Channel opening failure).*\| 127.0.0.1$/\1 | 127.0.0.1/' \
  -e 's/^report: dial tcp a{255}:[0-9]+: .*\| a{255}$/report: dial tcp <long name> | <long name>/' \
  -e "s/:$CLOSED:/:CLOSED:/; s/:$CLOSED\]/:CLOSED]/; s/\]:$CLOSED/]:CLOSED/" | LC_ALL=C sort -u)
expect "reports" "report: EOF | SOCKS5
report: Socket error: disconnected | 127.0.0.1
report: Unsupported SOCKS version: 4 | SOCKS5
report: Unsupported SOCKS5 command: 2 | SOCKS5
report: dial tcp <long name> | <long name>
report: dial tcp [::1]:CLOSED: Connection refused | ::1
report: no route for fail.me
report: ssh dial timeout | 127.0.0.1
report: unexpected EOF | SOCKS5
report: unsupported address type: 2 | unknown.domain" "$(printf '%s\n' "$reports" | grep -v -e 'Channel opening failure' -e 'dial tcp localhost' -e '^    (')"
case "$reports" in
*"Channel opening failure | 127.0.0.1"*) ;;
*) expect "ssh refusal reported" "Channel opening failure | 127.0.0.1" "$reports" ;;
esac
case "$reports" in
*"dial tcp localhost:CLOSED: Connection refused | localhost"*) ;;
*) expect "direct refusal reported" "dial tcp localhost:CLOSED: Connection refused | localhost" "$reports" ;;
esac

# A port already taken: proxy returns with the listening error.
out=$(cd "$SCRATCH" && timeout 60 "$LOAM" "$here/socks5/listen-failure.lsp" "$SSHD_PORT" "$D" \
  "$WEB" 2>&1 | grep -v '^    (' | sed -E 's/@ proxy:[0-9]+/@ proxy:N/')
expect "listen failure" "failed to listen on port $WEB: listen tcp 127.0.0.1:$WEB: bind: Address already in use
Param type wrong @ proxy:N" "$out"

finish
