#!/bin/sh
# SSH sessions against a throwaway OpenSSH server on loopback: authentication with every key
# form and with an encoded password, host-key and algorithm checks, execute and forward.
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
run() { (cd "$SCRATCH" && timeout 60 "$LOAM" main.lsp 2>&1); }

# Every private-key form, each with the server's host key of the matching type; the function's
# result is with-ssh's result.
cat >"$SCRATCH/main.lsp" <<LSP
(define (slurp name) (read (open (join (list "$D/" name) ""))))
(for pair '(("id_rsa" "host_rsa.pub") ("id_ecdsa" "host_ecdsa.pub")
            ("id_ed25519" "host_ed25519.pub") ("id_pkcs8" "host_rsa.pub"))
  (println (car pair)
    (with-ssh "root@127.0.0.1:$PORT" (slurp (car pair)) (slurp (list-ref pair 1))
      (lambda (execute forward proxy) (list execute forward proxy)))))
LSP
expect "key forms" "id_rsa (execute forward proxy)
id_ecdsa (execute forward proxy)
id_ed25519 (execute forward proxy)
id_pkcs8 (execute forward proxy)" "$(run)"

# execute: words joined by spaces, output only on status 0, statuses and signals named,
# standard error dropped, several tasks at once on one connection, operations dead once
# with-ssh has returned.
cat >"$SCRATCH/main.lsp" <<LSP
(define key (read (open "$D/id_ed25519")))
(define host-key (read (open "$D/host_ed25519.pub")))
(define saved nil)
(println (with-ssh "root@127.0.0.1:$PORT" key host-key (lambda (execute forward proxy)
  (update saved execute)
  (print (execute "printf" "'%s|'" "a" "b" "c;" "echo" "err" ">&2;" "echo"))
  (println (catch (execute "sh" "-c" "'echo lost; exit 3'")))
  (println (catch (execute "sh" "-c" "'kill -TERM \$\$'")))
  (println (catch (execute "echo" 1)))
  (println (catch (forward 8080 "127.0.0.1")))
  (define results (chan 4))
  (for word '("w1" "w2" "w3" "w4") (go (results (execute "echo" word))))
  (println (length (join (list (results) (results) (results) (results)) "")))
  "returned")))
(println (catch (saved "true")))
(println (catch (with-ssh "root@127.0.0.1:$PORT" key host-key (lambda (e f p) (car '())))))
(println (catch (with-ssh "root@127.0.0.1:$PORT" key host-key "not a function")))
LSP
out=$(run)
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
    (with-ssh \"root@127.0.0.1:$PORT\" key host-key (lambda (e  ...)
Param type wrong @ ssh:N
    (with-ssh \"root@127.0.0.1:$PORT\" key host-key \"not a func ...)" \
  "$(printf '%s\n' "$out" | sed -E 's/@ ssh:[0-9]+/@ ssh:N/')"

# Refusals before and during the handshake.
cat >"$SCRATCH/main.lsp" <<LSP
(define key (read (open "$D/id_ed25519")))
(define host-key (read (open "$D/host_ed25519.pub")))
(define (try target key host-key) (println (catch (with-ssh target key host-key (lambda (e f p) 1)))))
(try "root@127.0.0.1:$PORT" "" host-key)
(try "root@127.0.0.1:$PORT" "not base64!" host-key)
(try "root@127.0.0.1:$PORT" "aGVsbG8=" host-key)
(try "root@127.0.0.1:$PORT" key "")
(try "root@127.0.0.1:$PORT" key "ssh-ed25519 bm90IGEga2V5")
(try "root@127.0.0.1:$PORT" key (read (open "$D/other.pub")))
(try "a@b@c" key host-key)
(try 5 key host-key)
LSP
out=$(LOAM_RSA_KEY_FILE= run | grep -v '^    (')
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
cat >"$SCRATCH/main.lsp" <<LSP
(println (catch (with-ssh "root@127.0.0.1:$SSHD_PORT" (read (open "$D/id_ed25519"))
  (read (open "$D/host_ed25519.pub")) (lambda (e f p) 1))))
LSP
out=$(run)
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
  cat >"$SCRATCH/main.lsp" <<LSP
(define host-key (read (open "$D/host_ecdsa.pub")))
(define encoded (base64-encode (rsa-encrypt "$password")))
(println (with-ssh "$user@127.0.0.1:$PORT" encoded host-key
  (lambda (execute forward proxy) (execute "id" "-un"))))
(println (catch (with-ssh "$user@127.0.0.1:$PORT" (base64-encode (rsa-encrypt "wrong")) host-key
  (lambda (e f p) 1))))
LSP
  out=$(LOAM_RSA_KEY_FILE=$SCRATCH/default.pem run | grep -v '^    (')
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
cat >"$SCRATCH/main.lsp" <<LSP
; Listen requests are answered in order, so once one of the two has failed the other listens.
(define done (chan 1))
(println (with-ssh "root@127.0.0.1:$PORT" (read (open "$D/id_ed25519"))
  (read (open "$D/host_ed25519.pub"))
  (lambda (execute forward proxy)
    (go (done (catch (forward $REMOTE "127.0.0.1" $WEB))))
    (go (done (catch (forward $REMOTE "127.0.0.1" $WEB))))
    (println "second listener:" (done))
    (print (car (cdr (shell "curl" "-s" "--max-time" "10" "http://127.0.0.1:$REMOTE/index.html"))))
    (print (car (cdr (shell "curl" "-s" "--max-time" "10" "http://127.0.0.1:$REMOTE/index.html"))))
    "closing")))
(println "forward ended:" (done))
LSP
out=$(run)
case "$out" in
"second listener: "*"${nl}    (forward $REMOTE \"127.0.0.1\" $WEB)${nl}hello through the tunnel${nl}hello through the tunnel${nl}closing${nl}forward ended: ssh: connection closed${nl}    (forward $REMOTE \"127.0.0.1\" $WEB)") ;;
*) expect "forward" "two fetches through the tunnel" "$out" ;;
esac

# A server that stops answering: the command stops its own sshd process. Keepalives (every
# second here) find it dead within a few seconds; the waiting execute fails, the session
# ends and later operations fail too. The stopped process is resumed after 15 s unless the
# script has ended by then: an execute that waited without bound would return then.
rm -f "$SCRATCH/stopped"
cat >"$SCRATCH/main.lsp" <<LSP
(define (outcome f) (catch (lambda (e) (car (lines e))) (f)))
(println (with-ssh "root@127.0.0.1:$PORT" (read (open "$D/id_ed25519"))
  (read (open "$D/host_ed25519.pub"))
  (lambda (execute forward proxy)
    (println (outcome (lambda () (execute "sh" "-c" "'echo \$PPID >$SCRATCH/stopped.tmp; mv $SCRATCH/stopped.tmp $SCRATCH/stopped; kill -STOP \$PPID; echo resumed'"))))
    (println (outcome (lambda () (execute "echo" "again"))))
    "returned")))
LSP
(
  tries=0
  while [ ! -s "$SCRATCH/stopped" ] && [ $tries -lt 200 ]; do sleep 0.1; tries=$((tries + 1)); done
  tries=0
  while [ ! -f "$SCRATCH/ended" ] && [ $tries -lt 150 ]; do sleep 0.1; tries=$((tries + 1)); done
  kill -CONT "$(cat "$SCRATCH/stopped")" 2>/dev/null
) >/dev/null 2>&1 &
resumer=$!
out=$(LOAM_SSH_KEEPALIVE_SECONDS=1 run)
touch "$SCRATCH/ended"
wait $resumer
kill "$(cat "$SCRATCH/stopped")" 2>/dev/null
dead='ssh: server not answering: nothing heard for 3 s, keepalives unanswered'
expect "keepalive" "$dead${nl}$dead${nl}returned" "$out"

finish
