#!/bin/sh
# The HTTP gateway driven by curl on loopback: the route rules, static files, web services,
# forwarding (to itself and to a stock backend), limits on what a client may send, hostile
# clients and backends, threads and time limits, log lines, and the exit on a taken port.
. "$(dirname "$0")/lib.inc"
here=$(cd "$(dirname "$0")" && pwd)
nl='
'
# free_ports N: N loopback ports that nothing listens on, on one line.
free_ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

W=$SCRATCH/site
mkdir -p "$W/www/sub" "$W/www/list/inner" "$W/assets" "$W/outside" "$W/tmp"
printf 'hello file\n' >"$W/www/a.txt"
printf '<h1>sub</h1>\n' >"$W/www/sub/index.html"
printf 'x' >"$W/www/list/<b>&.txt"
printf 'x' >"$W/www/list/a b.txt"
printf 'GIF89a-rest' >"$W/www/noext"
printf 'secret\n' >"$W/outside/secret.txt"
ln -s "$W/outside" "$W/www/escape"
# An index page that leads outside, a link that stays inside, and special files.
mkdir -p "$W/www/linkdir" "$W/www/fifodir"
ln -s "$W/outside/secret.txt" "$W/www/linkdir/index.html"
ln -s a.txt "$W/www/alias.txt"
mkfifo "$W/www/fifo" "$W/www/fifodir/index.html"
head -c 200000 /dev/zero | tr '\0' r >"$W/www/ranges.txt"
printf 'let app;\n' >"$W/assets/app.js"
cp "$here/gateway-server.lsp" "$W/"

read -r P1 P2 P3 P4 P5 <<EOF
$(free_ports 5)
EOF
# A stock HTTP/1.1 backend for forwarding (P5).
python3 "$here/gateway-backend.py" "$P5" "$W/backend.ready" &
backend=$!
# Bodies that stop arriving are given up after 1.5 s here (two minutes by default).
# Web services run on at most 8 threads here (256 by default).
(cd "$W" && TMPDIR="$W/tmp" LOAM_GATEWAY_BODY_IDLE_MS=1500 LOAM_GATEWAY_WORKERS=8 exec "$LOAM" gateway-server.lsp "$P1" "$P2" "$P5" 2>"$W/log") &
pid=$!
trap 'kill $pid $backend 2>/dev/null; rm -rf "$SCRATCH"' EXIT
tries=0
until grep -q "Serving HTTP on 127.0.0.1:$P2 ..." "$W/log" 2>/dev/null &&
  grep -q "Serving HTTP on 127.0.0.1:$P1 ..." "$W/log"; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "server did not start"; cat "$W/log"; exit 1; }
  sleep 0.1
done
base=http://127.0.0.1:$P1
# threads: the server's thread count now.
threads() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$pid/status"; }
sleep 0.5  # the I/O threads are up
threads_at_start=$(threads)

# fetch PATH [curl options]: sets $status, $body and the headers in $W/head.
fetch() {
  path=$1
  shift
  body=$(curl -s --path-as-is --max-time 10 -D "$W/head" "$@" "$base$path")
  status=$(sed -n '1s/^HTTP\/1\.[01] \([0-9]*\).*/\1/p' "$W/head")
}
# header NAME: the value of a response header from the last fetch, without the line end.
header() { grep -i "^$1:" "$W/head" | head -n 1 | sed 's/^[^:]*: //' | tr -d '\r'; }

# The route table: longest match, host patterns, clean-path and subtree redirects, 404.
while IFS='|' read -r path want; do
  fetch "$path"
  got="$status $(header Location)|$body|."
  [ "$status" = 301 ] && got="$status $(header Location)|."
  expect "route $path" "$want" "$got"
done <<'TABLE'
/api/x|200 |api subtree /api/x|.
/api/exact|200 |api exact|.
/api|301 /api/|.
/api/../a.txt|301 /a.txt|.
//a.txt|301 /a.txt|.
/./static/app.js|301 /static/app.js|.
/static|301 /static/|.
/static/../secret|301 /secret|.
/%2e%2e/etc/passwd|301 /etc/passwd|.
/etc/passwd|404 |404 page not found|.
/hosted/x|200 |any host|.
/api?x=1|301 /api/?x=1|.
TABLE
body=$(curl -s --max-time 10 -H "Host: example.test:80" "http://127.0.0.1:$P2/hosted/x")
expect "host pattern first, second server" "example.test only" "$body"

# Static files.
while IFS='|' read -r path want; do
  fetch "$path"
  got="$status $(header Location) $(header Content-Type)|$body|."
  expect "static $path" "$want" "$got"
done <<'TABLE'
/a.txt|200  text/plain; charset=utf-8|hello file|.
/static/app.js|200  text/javascript; charset=utf-8|let app;|.
/noext|200  image/gif|GIF89a-rest|.
/sub|301 sub/ ||.
/sub/|200  text/html; charset=utf-8|<h1>sub</h1>|.
/sub/index.html|301 ./ ||.
/a.txt/|301 ../a.txt ||.
/nothing|404  text/plain; charset=utf-8|404 page not found|.
/escape/secret.txt|404  text/plain; charset=utf-8|404 page not found|.
/a.txt%00|404  text/plain; charset=utf-8|404 page not found|.
/static/%2e%2e/outside/secret.txt|301 /outside/secret.txt text/html; charset=utf-8|<a href="/outside/secret.txt">Moved Permanently</a>.|.
TABLE
fetch /list/
expect "listing" "200 text/html; charset=utf-8|<pre>
<a href=\"%3Cb%3E&amp;.txt\">&lt;b&gt;&amp;.txt</a>
<a href=\"a%20b.txt\">a b.txt</a>
<a href=\"inner/\">inner/</a>
</pre>" "$status $(header Content-Type)|$body"

fetch /a.txt
modified=$(header Last-Modified)
etag=$(header Etag)
fetch /a.txt -H "If-Modified-Since: $modified"
expect "if-modified-since" "304|" "$status|$body"
fetch /a.txt -H "If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"
expect "modified since an old date" "200" "$status"
fetch /a.txt -H "If-None-Match: $etag"
expect "if-none-match" "304|" "$status|$body"
fetch /a.txt -H 'If-None-Match: "other"'
expect "if-none-match, other tag" "200" "$status"
fetch /a.txt -r 0-4
expect "one range" "206 bytes 0-4/11|hello" "$status $(header Content-Range)|$body"
fetch /a.txt -r -5
expect "suffix range" "206|file" "$status|$body"
fetch /a.txt -r 0-1,6-9
case "$(header Content-Type)|$body" in
  "multipart/byteranges; boundary="*"Content-Range: bytes 0-1/11"*he*"Content-Range: bytes 6-9/11"*file*) ;;
  *) expect "two ranges" "multipart/byteranges with both parts" "$(header Content-Type)|$body" ;;
esac
fetch /a.txt -r 100-200
expect "range past the end" "416 bytes */11" "$status $(header Content-Range)"
fetch /a.txt -I
case "$body" in *hello*) expect "HEAD has no body" "headers only" "$body" ;; esac
expect "HEAD" "200 11" "$status $(header Content-Length)"

# Cross-origin headers: only `root`, only with an Origin.
fetch /a.txt -X OPTIONS -H "Origin: http://app.test"
expect "OPTIONS with origin" "200|http://app.test|POST, GET, OPTIONS, PUT, DELETE|Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization|" \
  "$status|$(header Access-Control-Allow-Origin)|$(header Access-Control-Allow-Methods)|$(header Access-Control-Allow-Headers)|$body"
fetch /a.txt
expect "GET without origin" "200|" "$status|$(header Access-Control-Allow-Origin)"
# Small files kept in memory follow the file: new bytes of the same size, a link turned to
# lead outside, a removal. Each fetch is a new connection, so every loop's copy is tried.
printf 'kept one\n' >"$W/www/kept.txt"
kept() { for i in 1 2 3 4; do fetch /kept.txt; printf '%s %s;' "$status" "$body"; done; }
got=$(kept)
printf 'kept two\n' >"$W/www/kept.txt"
got="$got|$(kept)"
ln -s "$W/outside/secret.txt" "$W/www/kept.tmp" && mv "$W/www/kept.tmp" "$W/www/kept.txt"
got="$got|$(kept)"
rm "$W/www/kept.txt"
expect "kept files follow changes" \
  "200 kept one;200 kept one;200 kept one;200 kept one;|200 kept two;200 kept two;200 kept two;200 kept two;|404 404 page not found;404 404 page not found;404 404 page not found;404 404 page not found;|404" \
  "$got|$(fetch /kept.txt; echo "$status")"
fetch /static/app.js -H "Origin: http://app.test"
expect "fileservice has no CORS" "200|" "$status|$(header Access-Control-Allow-Origin)"

# Web services: form values, the request accessor, the response writer, errors.
fetch "/form?a=1&a=2&b=x"
expect "query values" "a=\"12\"${nl}b=\"x\"${nl}names=2${nl}files=()${nl}file fields=()${nl}body after form=\"\"" "$body"
fetch "/form?a=1" -d "a=3"
expect "urlencoded body first" "a=\"31\"${nl}b=()${nl}names=1${nl}files=()${nl}file fields=()${nl}body after form=\"\"" "$body"
printf 'one' >"$W/one.txt"
printf 'two!' >"$W/two.txt"
fetch "/form?a=q" -F "f=@$W/one.txt" -F "f=@$W/two.txt" -F "a=m" -F "b=v"
expect "multipart" "a=\"qm\"${nl}b=\"v\"${nl}names=2${nl}files=((\"one.txt\" \"one\") (\"two.txt\" \"two!\"))${nl}file fields=(\"f\")${nl}body after form=\"\"" "$body"
fetch /request -H "X-Custom: yes" -H "Referer: http://from.test/" -H "Content-Type: application/json" -d '{"k":1}'
expect "request accessor" "method=\"POST\"
path=\"/request\"
protocol=\"HTTP/1.1\"
host=\"127.0.0.1:$P1\"
agent=\"curl/7.88.1\"
referer=\"http://from.test/\"
custom=\"yes\"
tls=\"\"
lower key=\"\"
forwarded=\"\"
has custom=1
key type=\"Param type wrong @ webservice:N
    (request 1)\"
body=\"{\"k\":1}\"" "$(printf '%s' "$body" | sed -E 's/@ webservice:[0-9]+/@ webservice:N/')"
head -c 3000 /dev/zero | tr '\0' x >"$W/body.txt"
fetch /reader -H "Content-Type: text/plain" --data-binary "@$W/body.txt"
case "$body" in
  "pieces="[3-9]"${nl}bytes=3000${nl}after end=\"\"") ;;
  *) expect "body reader" "pieces=3 or more, bytes=3000" "$body" ;;
esac
fetch /writer
expect "response writer" "201|text/plain||42
count=2
bad status=\"Param type wrong @ webservice:N
    (response \"STATUS\" \"404\")\"
short header=\"Param number wrong @ webservice:N
    (response \"HEADER\" \"a\")\"
other key=
six letters=
no args=\"Param number wrong @ webservice:N
    (response)\"
not a key=\"Param type wrong @ webservice:N
    (response 1 2)\"" "$status|$(header Content-Type)|$(header X-Late)|$(printf '%s' "$body" | sed -E 's/@ webservice:[0-9]+/@ webservice:N/')"
while IFS='|' read -r path want; do
  fetch "$path"
  expect "web $path" "$want" "$status $(header Content-Type) $(header X-Content-Type-Options)|$(printf '%s' "$body" | head -n 1)|."
done <<'TABLE'
/notfound|404 text/plain; charset=utf-8 |not found|.
/fails|500 text/plain; charset=utf-8 nosniff|handler broke|.
/fails-typed|200 application/json |{|.
/fails-late|200 text/plain; charset=utf-8 |partial late|.
/sniff|200 text/html; charset=utf-8 |<html><body>hi</body></html>|.
/silent|200  ||.
/printed|200 text/plain; charset=utf-8 |'native 'native read|.
TABLE

# Streaming: the first write reaches the client while the handler still sleeps; a handler
# writing to a client that left stops with EOF.
body=$(curl -s --max-time 1 "$base/stream")
expect "streamed write arrives at once" "first" "$body"
curl -s --max-time 1 "$base/endless" >/dev/null
expect "writes after the client left" "EOF" "$(curl -s --max-time 10 "$base/endless-result" | head -n 1)"

# A large upload: file contents past 128 MiB wait in temporary files, removed afterwards.
head -c 209715200 /dev/zero >"$W/big.bin"
body=$(curl -s --max-time 100 -F "f=@$W/big.bin" -F "f=@$W/one.txt" "$base/upload")
expect "200 MB upload" "big.bin:209715200 one.txt:3" "$body"
# The upload was held once: peak memory stays within its size and a fixed margin.
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
# (Not under the sanitizers: their heap never gives memory back and pads every block.)
if [ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  [ "$peak" -lt 300000 ] || expect "memory for a 200 MB upload" "under 300000 kB" "$peak kB"
fi
rm -f "$W/big.bin"
expect "no temporary files left" "" "$(ls "$W/tmp")"

# Forwarding.
fetch "/px/users?q=1" -H "X-Forwarded-For: client-a" -H "Connection: keep-alive, X-Hop" -H "X-Hop: 1"
expect "proxy" "path=\"/echo/users\"
has agent=1
ua=\"curl/7.88.1\"
host=\"127.0.0.1:$P1\"
xff=\"client-a, 127.0.0.1\"
conn=\"\"
q=\"1\"
body=\"\"" "$body"
fetch "/px/x" -A "" -H "Content-Type: text/plain" -d "sent on"
expect "proxy without agent, with body" "has agent=0|body=\"sent on\"" \
  "$(printf '%s' "$body" | grep '^has agent')|$(printf '%s' "$body" | grep '^body')"
fetch "/px/x" -H "Content-Type: text/plain" -H "Transfer-Encoding: chunked" --data-binary "@$W/body.txt"
expect "chunked body forwarded" "3000" "$(printf '%s' "$body" | sed -n 's/^body="\(x*\)"$/\1/p' | tr -d '\n' | wc -c)"
fetch /pj/users
expect "path joined without separator" "joined /echousers" "$body"
fetch /pe/api/exact
expect "proxy at the target's root" "api exact" "$body"
fetch /px
expect "proxy subtree redirect" "301 /px/" "$status $(header Location)"
body=$(curl -s --max-time 1 "$base/pe/events")
expect "event stream flushed through the proxy" "data: one" "$body"
fetch /dead/x
expect "unreachable target" "502|" "$status|$body"
grep -q "http: proxy error: dial tcp 127.0.0.1:1: connect: " "$W/log" || expect "proxy error logged" "http: proxy error: ..." "$(tail -n 3 "$W/log")"

# A protocol upgrade is relayed as raw bytes both ways once the target answers 101; a
# relayed upgrade in which nothing moves is closed after the idle limit.
python3 - "$P3" "$W/upstream.ready" <<'PY' &
import socket, sys, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(2)
open(sys.argv[2], "w").close()
srv.settimeout(20)
for silent in (False, True):
    conn, _ = srv.accept()
    conn.settimeout(10)
    head = b""
    while b"\r\n\r\n" not in head:
        head += conn.recv(4096)
    ok = b"upgrade: websocket" in head.lower() and b"connection: upgrade" in head.lower()
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    if silent:
        time.sleep(10)
    else:
        data = conn.recv(100)
        conn.sendall((b"echo:" if ok else b"bad headers:") + data)
    conn.close()
PY
upstream=$!
# This server takes bodies of 100,000 bytes at most, and gives up idle exchanges after 1.5 s.
printf '(proxy-pass "/ws/" "http://127.0.0.1:%s/")\n(webservice "/len" (lambda (request response) (response (length (request "POST_BODY")))))\n(start-http-server "127.0.0.1:%s")\n(sleep 120000)\n' "$P3" "$P4" >"$W/ws.lsp"
(cd "$W" && LOAM_GATEWAY_MAX_BODY=100000 LOAM_GATEWAY_BODY_IDLE_MS=1500 exec "$LOAM" ws.lsp 2>"$W/ws.log") &
ws=$!
# wait_for FILE TEXT: until the file holds the text (ten seconds at most).
wait_for() {
  tries=0
  until grep -q "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || break
    sleep 0.1
  done
}
wait_for "$W/ws.log" "Serving HTTP on"
tries=0
until [ -f "$W/upstream.ready" ] || [ $tries -ge 100 ]; do tries=$((tries + 1)); sleep 0.1; done
got=$(python3 - "$P4" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /ws/chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(4096)
status = head.split(b"\r\n")[0].decode()
s.sendall(b"ping")
print(status, s.recv(100).decode())
PY
)
expect "upgrade relayed" "HTTP/1.1 101 Switching Protocols echo:ping" "$got"
got=$(python3 - "$P4" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=6)
s.sendall(b"GET /ws/quiet HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(4096)
try:
    print("closed" if s.recv(100) == b"" else "data")
except socket.timeout:
    print("still open")
PY
)
expect "idle upgrade closed" "closed" "$got"
# Bodies past the cap: 413 at once for a declared length, when the cap is crossed for a
# chunked one.
head -c 100001 /dev/zero | tr '\0' z >"$W/over.txt"
head -c 100000 /dev/zero | tr '\0' z >"$W/at.txt"
while IFS='|' read -r file coding want; do
  code=$(curl -s --max-time 10 -o "$W/cap.out" -w '%{http_code}' -H "Content-Type: text/plain" \
    ${coding:+-H "Transfer-Encoding: $coding"} --data-binary "@$W/$file" "http://127.0.0.1:$P4/len")
  expect "body cap $file $coding" "$want" "$code $(head -n 1 "$W/cap.out")"
done <<'TABLE'
at.txt||200 100000
over.txt||413 413 Request Entity Too Large
at.txt|chunked|200 100000
over.txt|chunked|413 413 Request Entity Too Large
TABLE
kill $ws $upstream 2>/dev/null

# What a client may not do: oversized headers get 431, garbage gets 400, and the server
# keeps serving.
raw() {
  python3 - "$P1" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
if sys.argv[2] == "big":
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1100 * 1024) + b"\r\n\r\n")
else:
    s.sendall(b"GARBAGE\r\n\r\n")
print(s.recv(200).split(b"\r\n")[0].decode())
PY
}
expect "header limit" "HTTP/1.1 431 Request Header Fields Too Large" "$(raw big)"
expect "malformed request" "HTTP/1.1 400 Bad Request" "$(raw garbage)"
# A client that sends half its body and stalls: the handler's read fails (the form handler
# fails later asking for the body the form could not read), an unread body is given up,
# forwarding stops, and the connection closes, freeing the worker.
while IFS='|' read -r path type want; do
  got=$(python3 - "$P1" "$path" "$type" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: 100\r\n\r\n"
           % (sys.argv[2], sys.argv[3])).encode() + b"--b\r\na=1&b=2")
got = b""
try:
    while True:
        piece = s.recv(4096)
        if not piece:
            break
        got += piece
except socket.timeout:
    print("still open")
head, _, body = got.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode() or "closed", "i/o timeout" in body.decode())
PY
)
  expect "stalled body $path $type" "$want" "$got"
done <<'TABLE'
/reader|text/plain|HTTP/1.1 500 Internal Server Error True
/form|application/x-www-form-urlencoded|HTTP/1.1 500 Internal Server Error True
/form|multipart/form-data; boundary=b|HTTP/1.1 500 Internal Server Error True
/api/exact|text/plain|HTTP/1.1 200 OK False
/a.txt|text/plain|closed False
/px/x|text/plain|closed False
TABLE
fetch /api/exact
expect "still serving" "api exact" "$body"

# Hostile clients and backends. raw_http MODE HEAD [BODY]: sends HEAD (with \r\n escapes)
# and BODY on a fresh connection to the first server and reads until it closes; prints the
# status lines and the last body, joined by "|". MODE "half" ends the sending side after
# the request, "expect" waits for an interim answer before the body.
raw_http() {
  python3 - "$P1" "$@" <<'PY'
import socket, sys
port, mode, head = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = sys.argv[4].encode() if len(sys.argv) > 4 else b""
s = socket.create_connection(("127.0.0.1", port), timeout=5)
try:
    s.sendall(head.encode().decode("unicode_escape").encode("latin-1"))
except (BrokenPipeError, ConnectionResetError):
    pass  # the server answered early and stopped reading
got = b""
if mode == "expect":
    try:
        while b"\r\n\r\n" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
    except socket.timeout:
        pass
try:
    s.sendall(body)
except (BrokenPipeError, ConnectionResetError):
    pass
if mode == "half":
    s.shutdown(socket.SHUT_WR)
end = ""
try:
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
except socket.timeout:
    end = "(no close)"
except ConnectionResetError:
    end = "(reset)"
# Splits what arrived into answers: status lines, and the last answer's body.
out, last = [], b""
while got:
    headers, sep, rest = got.partition(b"\r\n\r\n")
    if not sep:
        last = got
        break
    lines = headers.split(b"\r\n")
    out.append(lines[0].decode("latin-1"))
    fields = {l.split(b":")[0].strip().lower(): l.partition(b":")[2].strip() for l in lines[1:]}
    code = int(lines[0].split()[1])
    if 100 <= code < 200:
        got = rest
        continue
    if b"content-length" in fields:
        n = int(fields[b"content-length"])
        last, got = rest[:n], rest[n:]
    elif fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        last = b""
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size or b"0", 16)
            if n == 0:
                got = rest.partition(b"\r\n")[2]
                break
            last, rest = last + rest[:n], rest[n + 2:]
    else:
        last, got = rest, b""
print("|".join(out + [last.decode("latin-1").rstrip("\n") + end]))
PY
}
tries=0
until [ -f "$W/backend.ready" ] || [ $tries -ge 100 ]; do tries=$((tries + 1)); sleep 0.1; done

# Interim answers through the proxy: the gateway answers "100 Continue" itself and relays
# early hints, and an answer is never left behind on a connection for the next client; nor
# are stray bytes a backend sent after its answer.
expect "proxy, expect 100-continue" "HTTP/1.1 100 Continue|HTTP/1.1 200 OK|hello" \
  "$(raw_http expect 'POST /bk/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n' hello)"
expect "next client after expect" "who b" "$(curl -s --max-time 10 "$base/bk/who?n=b")"
expect "proxy, early hints" "HTTP/1.1 103 Early Hints|HTTP/1.1 200 OK|after hints" \
  "$(raw_http plain 'GET /bk/hints HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')"
expect "next client after hints" "who c" "$(curl -s --max-time 10 "$base/bk/who?n=c")"
expect "proxy, stray bytes" "hello" "$(curl -s --max-time 10 "$base/bk/extra")"
sleep 0.5  # the stray bytes have come
expect "next client after stray bytes" "who d" "$(curl -s --max-time 10 "$base/bk/who?n=d")"
# A backend answer cut short: 502 with a log line while nothing has gone out, else the
# client sees the cut (curl's 18: transfer closed with data outstanding).
fetch /bk/short
expect "short answer cut off" "502|" "$status|$body"
grep -q "http: proxy error: read: " "$W/log" || expect "cut answer logged" "http: proxy error: read: ..." "$(tail -n 3 "$W/log")"
for path in /bk/short-big /bk/cut-chunked; do
  curl -s --max-time 10 -o /dev/null "$base$path"
  expect "long answer cut off $path" 18 "$?"
done

# Response headers from a handler: CR, LF or NUL in a value, or a name that is no token,
# fail the writer call and send nothing.
while IFS='|' read -r query want; do
  fetch "/set-header?$query"
  expect "set header $query" "$want" "$status $(header Set-Cookie)|$(printf '%s' "$body" | head -n 1)"
done <<'TABLE'
n=X-Ok&v=fine|200 |set=fine
n=X-Ok&v=a%0d%0aSet-Cookie:%20s=1|200 |set=invalid header value for "X-Ok"
n=X-Ok&v=a%0aSet-Cookie:%20s=1|200 |set=invalid header value for "X-Ok"
n=X-Ok&v=a%00b|200 |set=invalid header value for "X-Ok"
n=Set-Cookie:%20s=1%0d%0aX&v=1|200 |set=invalid header name "Set-Cookie: s=1\r\nX"
n=X%20Y&v=1|200 |set=invalid header name "X Y"
n=&v=1|200 |set=invalid header name ""
TABLE
fetch "/bad-header?v=%0d%0a%0d%0ainjected"
expect "bad header uncaught" "500 |invalid header value for \"X-Note\"" "$status $(header X-Note)|$(printf '%s' "$body" | head -n 1)"

# Failing handlers are logged with their route and the error's first line, whatever the
# client receives.
for route in "/fails: handler broke" "/fails-typed: dropped" "/bad-header: invalid header value"; do
  grep -q "webservice $route" "$W/log" || expect "handler failure logged" "webservice $route" "$(tail -n 5 "$W/log")"
done

# Framing: only chunked carries a body without a length; anything else is refused and the
# connection closed, so a body is never read as a second request.
smuggled='GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n'
while IFS='|' read -r coding want; do
  expect "transfer coding '$coding'" "$want" \
    "$(raw_http plain "POST /api/exact HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding: $coding\\r\\n\\r\\n$smuggled" | cut -d'|' -f1-2)"
done <<'TABLE'
gzip|HTTP/1.1 400 Bad Request|400 Bad Request
chunked, gzip|HTTP/1.1 400 Bad Request|400 Bad Request
gzip, chunked|HTTP/1.1 501 Not Implemented|501 Not Implemented
TABLE

# A client that half-closes after a whole request is answered, then the connection closes.
while IFS='|' read -r path want; do
  expect "half-close $path" "$want" "$(raw_http half "GET $path HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")"
done <<'TABLE'
/nap|HTTP/1.1 200 OK|rested
/a.txt|HTTP/1.1 200 OK|hello file
TABLE

# Links below the root: an index page leading outside is not served; a link that stays
# inside is. Special files are refused at once, and two requests for a FIFO leave the
# server serving.
fetch /linkdir/
case "$body" in *secret*) expect "index link outside the root" "no secret" "$body" ;; esac
fetch /alias.txt
expect "link inside the root" "200|hello file" "$status|$body"
curl -s --max-time 5 -o /dev/null "$base/fifo" &
fifo1=$!
curl -s --max-time 5 -o /dev/null "$base/fifodir/" &
fifo2=$!
fetch /fifo
expect "FIFO" "403|403 Forbidden" "$status|$body"
fetch /fifodir/
expect "FIFO index" "200 text/html; charset=utf-8" "$status $(header Content-Type)"
fetch /a.txt --max-time 3
expect "serving beside FIFO requests" "200|hello file" "$status|$body"
wait $fifo1 $fifo2

# A header value too large for one field gets 431; a Range with very many parts gets the
# whole file.
expect "one huge header value" "HTTP/1.1 431 Request Header Fields Too Large" \
  "$(raw_http plain "GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\nX-Big: $(head -c 70000 /dev/zero | tr '\0' a)\\r\\n\\r\\n" | cut -d'|' -f1)"
python3 -c 'print("Range: bytes=" + ",".join("%d-%d" % (i * 9, i * 9) for i in range(20000)))' >"$W/ranges.head"
fetch /ranges.txt -H "@$W/ranges.head"
expect "20000 ranges" "431" "$status"
fetch /ranges.txt -r "$(python3 -c 'print(",".join("%d-%d" % (i * 9, i * 9) for i in range(1000)))')"
expect "1000 ranges" "200 200000" "$status $(printf '%s' "$body" | wc -c | tr -d ' ')"
fetch /ranges.txt -r 0-1,10-11
expect "two ranges still served" "206" "$status"

# Threads and time limits. Requests past the worker cap wait their turn; clients that send
# headers and no body hold no worker (a request behind them is served at once); a client
# that takes nothing fails the handler's write after the idle limit; a target that stops
# answering is given up (502) after it.
naps=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
  curl -s --max-time 10 -o "$W/nap.$i" "$base/nap" &
  naps="$naps $!"
done
sleep 0.4
during=$(threads)
wait $naps
# At most the cap's 8 workers beyond the threads at start (and one more starting late).
expect "worker cap" "ok|16" \
  "$([ $((during - threads_at_start)) -le 9 ] && echo ok || echo "$threads_at_start then $during threads")|$(cat "$W"/nap.* | grep -o rested | wc -l | tr -d ' ')"
python3 - "$P1" "$W/stalled.ready" <<'PY' &
import socket, sys, time
conns = []
for _ in range(30):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    s.sendall(b"POST /api/exact HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n")
    conns.append(s)
open(sys.argv[2], "w").close()
time.sleep(3)
PY
stalled=$!
tries=0
until [ -f "$W/stalled.ready" ] || [ $tries -ge 100 ]; do tries=$((tries + 1)); sleep 0.1; done
expect "served beside stalled bodies" "api exact|ok" \
  "$(curl -s --max-time 1 "$base/api/exact")|$([ $(($(threads) - threads_at_start)) -le 9 ] && echo ok || echo "$(threads) threads")"
wait $stalled
python3 - "$P1" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"GET /flood HTTP/1.1\r\nHost: x\r\n\r\n")
time.sleep(8)
PY
reader=$!
expect "client taking nothing" "write tcp 127.0.0.1:PORT: i/o timeout" \
  "$(curl -s --max-time 8 "$base/flood-result" | head -n 1 | sed -E 's/:[0-9]+:/:PORT:/')"
kill $reader 2>/dev/null
fetch /bk/slow
expect "silent target" "502" "$status"
grep -q "http: proxy error: read: i/o timeout" "$W/log" || expect "silent target logged" "http: proxy error: read: i/o timeout" "$(tail -n 3 "$W/log")"
# A target by name (resolved off the I/O threads, which adds a thread: so after the counts).
expect "target named, not numbered" "who n" "$(curl -s --max-time 10 "$base/bkname/who?n=n")"

# Log lines: local time, then the message.
for line in "rlimit not support" "Serving HTTP on 127.0.0.1:$P1 ..." "root www" \
  "fileservice /static/ assets" "webservice /form" "proxy-pass /px/ http://127.0.0.1:$P1/echo/"; do
  grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $line\$" "$W/log" ||
    expect "log line" "$line" "$(cat "$W/log")"
done

# A taken port ends the process with status 1 after its log line; `port` is the shorthand.
printf '(port %s)\n(sleep 5000)\n(println "not reached")\n' "$P1" >"$W/taken.lsp"
out=$(cd "$W" && "$LOAM" taken.lsp 2>"$W/taken.log")
code=$?
expect "taken port" "1|" "$code|$out"
grep -q "无法创建监听器: listen tcp :$P1: bind: " "$W/taken.log" ||
  expect "listener error logged" "无法创建监听器: ..." "$(cat "$W/taken.log")"

finish
