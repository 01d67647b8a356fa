#!/usr/bin/env bash
# SSH benchmark: MB through `forward` and `proxy` beside the same transfer through OpenSSH's
# own `ssh -R` and `ssh -D`, all against one throwaway sshd on loopback; then 200 SOCKS5
# clients at once, and loam's resident memory before and after many proxied connections.
#
#   bench/ssh.sh [loam-executable]     (default: build/loam)
#
# Settings (environment): MB (transfer size, default 100), RUNS (transfers per route, the
# best is shown, default 3), CONNECTIONS (proxied connections for the memory check, default
# 10000). Run as root (sshd needs it). Figures on a busy machine are rough.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loam="$(realpath "${1:-$here/../build/loam}")"
mb="${MB:-100}"
runs="${RUNS:-3}"
connections="${CONNECTIONS:-10000}"
SCRATCH="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sshd_stop_all
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
# shellcheck source=../tests/cli/sshd.inc
. "$here/../tests/cli/sshd.inc"
sshd_keys
sshd_start bench "MaxSessions 1000" "MaxStartups 1000"
D=$SSHD_DIR
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes
  -o LogLevel=ERROR -i "$D/id_ed25519" -p "$SSHD_PORT"
  -o Ciphers=aes128-gcm@openssh.com -o KexAlgorithms=curve25519-sha256)

# The data: one file served by a local HTTP server.
mkdir -p "$SCRATCH/www"
head -c "$((mb * 1024 * 1024))" /dev/urandom >"$SCRATCH/www/data"
echo ok >"$SCRATCH/www/ok"
web=$(free_port)
# A deep accept queue, so 200 clients at once are not held back by dropped connection requests.
(cd "$SCRATCH/www" && exec "$PYTHON" -c '
import http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
Server(("127.0.0.1", int(sys.argv[1])), Quiet).serve_forever()' "$web") &
pids+=($!)
wait_port "$web"

# best_rate NAME CURL-ARGS...: the best of RUNS transfers, in MB/s.
best_rate() {
  local best=0 secs rate
  for _ in $(seq "$runs"); do
    secs=$(curl -s -o /dev/null -w '%{time_total}' --max-time 300 "$@")
    rate=$(awk -v m="$mb" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? m / s : 0) }')
    [ "$rate" -gt "$best" ] && best=$rate
  done
  echo "$best"
}

# loam: forward and proxy on one connection.
fwd_loam=$(free_port)
socks_loam=$(free_port)
cat >"$SCRATCH/main.lsp" <<LSP
(with-ssh "root@127.0.0.1:$SSHD_PORT" (read (open "$D/id_ed25519")) (read (open "$D/host_ed25519.pub"))
  (lambda (execute forward proxy)
    (go (forward $fwd_loam "127.0.0.1" $web))
    (proxy $socks_loam (lambda (host) (== host "127.0.0.1")))))
LSP
(cd "$SCRATCH" && exec "$loam" main.lsp) &
loam_pid=$!
pids+=("$loam_pid")
wait_port "$socks_loam"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$fwd_loam/ok" && break; sleep 0.1; done

# OpenSSH: the same two routes.
fwd_ssh=$(free_port)
socks_ssh=$(free_port)
ssh "${ssh_opts[@]}" -N -R "$fwd_ssh:127.0.0.1:$web" -D "127.0.0.1:$socks_ssh" root@127.0.0.1 &
ssh_pid=$!
pids+=("$ssh_pid")
wait_port "$socks_ssh"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$fwd_ssh/ok" && break; sleep 0.1; done

# CPU time (user + system, in clock ticks) a process has used so far: steadier than wall
# time on a busy machine, and it compares the two SSH clients' own work.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
per_mb() { awk -v t="$1" -v r="$runs" -v m="$mb" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t * 1000 / hz / r / m }'; }
# measure PID CURL-ARGS...: sets rate (best MB/s) and cpu (the client's CPU ms per MB).
measure() {
  local pid=$1 before
  shift
  before=$(ticks "$pid")
  rate=$(best_rate "$@")
  cpu=$(per_mb $(($(ticks "$pid") - before)))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

url="http://127.0.0.1:$web/data"
measure "$loam_pid" "http://127.0.0.1:$fwd_loam/data"; fl=$rate; fl_cpu=$cpu
measure "$ssh_pid" "http://127.0.0.1:$fwd_ssh/data"; fs=$rate; fs_cpu=$cpu
measure "$loam_pid" --socks5-hostname "127.0.0.1:$socks_loam" "$url"; pl=$rate; pl_cpu=$cpu
measure "$ssh_pid" --socks5-hostname "127.0.0.1:$socks_ssh" "$url"; ps=$rate; ps_cpu=$cpu
printf '%-28s %9s %9s %8s %12s %12s\n' "$mb MB through" "loam MB/s" "ssh MB/s" "ssh/loam" \
  "loam CPU/MB" "ssh CPU/MB"
printf '%-28s %9s %9s %8s %10s ms %10s ms\n' "forward vs ssh -R" "$fl" "$fs" "$(ratio "$fs" "$fl")" \
  "$fl_cpu" "$fs_cpu"
printf '%-28s %9s %9s %8s %10s ms %10s ms\n' "proxy (SSH route) vs ssh -D" "$pl" "$ps" \
  "$(ratio "$ps" "$pl")" "$pl_cpu" "$ps_cpu"

# Many clients: 200 at once through SSH, then CONNECTIONS one after another (direct route,
# so the count is the proxy's own work), with loam's resident memory before and after.
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$loam_pid/status"; }
"$PYTHON" - "$socks_loam" "$web" "$connections" "$loam_pid" <<'PY'
import socket, sys, threading, time
proxy, web, count, pid = (int(a) for a in sys.argv[1:5])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def fetch(host):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + web.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    s.sendall(b"GET /ok HTTP/1.0\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return reply[1] == 0 and data.endswith(b"ok\n")
ok = []
def one():
    try:
        ok.append(fetch(b"127.0.0.1"))
    except OSError:
        ok.append(False)
start = time.time()
threads = [threading.Thread(target=one) for _ in range(200)]
for t in threads: t.start()
for t in threads: t.join()
print(f"200 concurrent through SSH: {sum(ok)} of 200 in {time.time() - start:.1f} s")
for _ in range(200): fetch(b"localhost")
before = rss()
start = time.time()
lost = sum(0 if fetch(b"localhost") else 1 for _ in range(count))
print(f"{count} sequential direct: {lost} lost in {time.time() - start:.1f} s; "
      f"RSS {before} kB after 200 warm-up, {rss()} kB after {count}")
PY
