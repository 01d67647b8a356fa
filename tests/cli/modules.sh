#!/bin/sh
# Module loading from library directories and over HTTP(S), against loopback servers.
. "$(dirname "$0")/lib.inc"
nl='
'
here=$(cd "$(dirname "$0")" && pwd)
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
unset LISPLIB LOAM_LIBRARY_SERVER LOAM_MODULE_TIMEOUT_MS

# start_server NAME [tls]: serves $SCRATCH/NAME/root; sets PORT and records the pid.
start_server() {
  dir=$SCRATCH/$1
  mkdir -p "$dir/root"
  if [ "${2:-}" = tls ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
    "$PYTHON" "$here/module-server.py" "$dir/root" "$dir/port" "$dir/cert.pem" "$dir/key.pem" &
  else
    "$PYTHON" "$here/module-server.py" "$dir/root" "$dir/port" &
  fi
  echo $! >>"$SCRATCH/pids"
  tries=0
  while [ ! -f "$dir/port" ] && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
  PORT=$(cat "$dir/port")
}
stop_servers() {
  [ -f "$SCRATCH/pids" ] && while read -r pid; do kill "$pid" 2>/dev/null; done <"$SCRATCH/pids"
  rm -rf "$SCRATCH"
}
trap stop_servers EXIT

run() { (cd "$SCRATCH/work" && "$LOAM" main.lsp); }
mkdir -p "$SCRATCH/work" "$SCRATCH/lib1/net" "$SCRATCH/lib2"
printf '(println "x from lib1")\n' >"$SCRATCH/lib1/x.lsp"
printf '(println "x from lib2")\n' >"$SCRATCH/lib2/x"
printf '(println "y from lib2")\n' >"$SCRATCH/lib2/y.lsp"
printf '(println "net/util from lib1")\n' >"$SCRATCH/lib1/net/util.lsp"

# LISPLIB: local directories in order, names with slashes, relative and empty entries ignored.
printf '(import "x")\n(import "y")\n(import "net/util")\n(import "x")\n(println (import-path))\n' \
  >"$SCRATCH/work/main.lsp"
out=$(LISPLIB="relative::$SCRATCH/lib1:$SCRATCH/lib2/" run)
expect "LISPLIB directories" "x from lib1${nl}y from lib2${nl}net/util from lib1${nl}relative::$SCRATCH/lib1:$SCRATCH/lib2/" "$out"

out=$(LISPLIB="$SCRATCH/lib2" run)
expect "bare file name in a library" "x from lib2${nl}y from lib2${nl}ERROR:${nl}    Module net/util not found.${nl}    (import \"net/util\")" "$out"

# import-path puts a directory in front of the inherited ones.
printf '(import-path "%s")\n(import "x")\n' "$SCRATCH/lib2" >"$SCRATCH/work/main.lsp"
out=$(LISPLIB="$SCRATCH/lib1" run)
expect "import-path first" "x from lib2" "$out"

# No library and no default server: not found, and nothing is fetched.
printf '(import "nosuch")\n' >"$SCRATCH/work/main.lsp"
out=$(run)
expect "no default library" "ERROR:${nl}    Module nosuch not found.${nl}    (import \"nosuch\")" "$out"

# Plain HTTP: ".lsp" appended, redirects followed, marks under the URL as fetched.
start_server web
printf '(println "remote loaded")\n(+ 40 2)\n' >"$SCRATCH/web/root/mod.lsp"
base=http://127.0.0.1:$PORT
cat >"$SCRATCH/work/main.lsp" <<LSP
(println (import "$base/mod"))
(println (import "$base/mod.lsp"))
(println (import "$base/mod"))
(println (import "$base/redirect/mod.lsp"))
(println (catch (import "$base/missing")))
(println (import-path))
LSP
out=$(run)
expect "import over http" "remote loaded${nl}42${nl}${nl}remote loaded${nl}42${nl}remote loaded${nl}42${nl}GET $base/missing.lsp: status 404${nl}    (import \"$base/missing\")" "$out"
expect "paths requested" "/mod.lsp${nl}/mod.lsp${nl}/redirect/mod.lsp${nl}/mod.lsp${nl}/missing.lsp" "$(cat "$SCRATCH/web/requests.log")"

# A server that never answers fails within the time limit with the transport's text.
printf '(println (catch (import "%s/silent/mod")))\n' "$base" >"$SCRATCH/work/main.lsp"
start=$(date +%s)
out=$(LOAM_MODULE_TIMEOUT_MS=700 run)
took=$(($(date +%s) - start))
case "$out" in
  "Operation timed out after "*" milliseconds with 0 bytes received${nl}    (import \"$base/silent/mod\")") ;;
  *) expect "silent server" "Operation timed out ..." "$out" ;;
esac
[ "$took" -lt 10 ] || expect "time limit respected" "under 10 s" "$took s"

# Nothing listens: the connection error.
printf '(println (catch (import "http://127.0.0.1:1/mod")))\n' >"$SCRATCH/work/main.lsp"
out=$(run)
case "$out" in
  "Failed to connect to 127.0.0.1 port 1 after "*) ;;
  *) expect "refused connection" "Failed to connect to 127.0.0.1 port 1 after ..." "$out" ;;
esac

# HTTPS: an untrusted certificate is refused; a library server that fails is skipped.
start_server tls tls
printf '(println "never run")\n' >"$SCRATCH/tls/root/x.lsp"
mkdir -p "$SCRATCH/tls/root/lib" && cp "$SCRATCH/tls/root/x.lsp" "$SCRATCH/tls/root/lib/"
printf '(println (catch (import "https://127.0.0.1:%s/x")))\n' "$PORT" >"$SCRATCH/work/main.lsp"
out=$(run)
case "$out" in
  "SSL certificate problem: self-signed certificate${nl}"*) ;;
  *) expect "certificate verified" "SSL certificate problem: self-signed certificate ..." "$out" ;;
esac
printf '(import "x")\n' >"$SCRATCH/work/main.lsp"
out=$(LISPLIB="//127.0.0.1:$PORT/lib:$SCRATCH/lib2" run)
expect "failing library server skipped" "x from lib2" "$out"

# A configured default library server is asked when no library directory is set.
rm -f "$SCRATCH/tls/handshakes.log"
printf '(import "x")\n' >"$SCRATCH/work/main.lsp"
out=$(LOAM_LIBRARY_SERVER="127.0.0.1:$PORT" run)
expect "default server asked" "ERROR:${nl}    Module x not found.${nl}    (import \"x\")" "$out"
expect "default server contacted" "connection" "$(cat "$SCRATCH/tls/handshakes.log" 2>/dev/null)"

finish
