#!/bin/sh
# Threads and descriptors of the network built-ins, against a throwaway OpenSSH server and
# the loopback HTTP and WebSocket servers of the script tests:
# - each network built-in, called many times in a row under a small descriptor limit, gives
#   its descriptors back when it returns (not when the collector gets round to it);
# - an SSH session that executes, forwards and proxies thousands of connections runs
#   beside a task that allocates millions of values, so the collector stops the session's
#   threads again and again.
. "$(dirname "$0")/lib.inc"
. "$(dirname "$0")/sshd.inc"
here=$(cd "$(dirname "$0")" && pwd)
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

# The script tests' servers print their ports, then serve until their standard input closes.
mkfifo "$SCRATCH/servers.in"
(cd "$here/../scripts/network/http" && exec "$PYTHON" lib/server.py "$SCRATCH/servers" \
  <"$SCRATCH/servers.in" >"$SCRATCH/servers.ports" 2>/dev/null) &
pids="$pids $!"
exec 3>"$SCRATCH/servers.in"
tries=0
while [ ! -s "$SCRATCH/servers.ports" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
read -r HTTP_PORT _ WS_PORT _ <"$SCRATCH/servers.ports"

"$PYTHON" - "$SCRATCH/echo.port" <<'PY' &
import os, socketserver, sys
class Echo(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(line)
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
server = Server(("127.0.0.1", 0), Echo)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
pids="$pids $!"
tries=0
while [ ! -f "$SCRATCH/echo.port" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
ECHO_PORT=$(cat "$SCRATCH/echo.port")

out=$(ulimit -n 64 && cd "$SCRATCH" && timeout 200 "$LOAM" "$here/lifetimes.lsp" descriptors \
  "$SSHD_PORT" "$D/id_ed25519" "$D/host_ed25519.pub" "ws://127.0.0.1:$WS_PORT" \
  "http://127.0.0.1:$HTTP_PORT" "$(free_port)" 2>/dev/null)
expect "descriptors" "httpws 300 calls: no descriptor kept
httpws closed by the script 100 calls: no descriptor kept
with-ssh 60 calls: no descriptor kept
http-request 300 calls: no descriptor kept
proxy-pass 300 calls: no descriptor kept" "$out"

# Fewer connections and values under the sanitizers, whose plain heap never frees.
socks=2000 forwarded=300 values=3000000
if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then socks=400 forwarded=100 values=500000; fi
out=$(cd "$SCRATCH" && timeout 250 "$LOAM" "$here/lifetimes.lsp" pressure \
  "$SSHD_PORT" "$D/id_ed25519" "$D/host_ed25519.pub" "$(free_port)" "$(free_port)" \
  "$ECHO_PORT" "$here/lifetimes-client.py" "$socks" "$forwarded" "$values" 2>&1)
expect "session under allocation" "commands: 40
socks5: $socks of $socks echoed
forward: $forwarded of $forwarded echoed
allocations: $values
session ended" "$out"

finish
