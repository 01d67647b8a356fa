#!/usr/bin/env bash
# Benchmarks of the chat-completion parser and of token verification, measured roughly
# (wall and CPU time of whole runs; a busy machine disturbs the wall times).
#
#   bench/ai.sh [loam-executable]     (default: build/loam)
#
# 1. openai-response-parse over an event stream of CHUNKS chunks (default 100000, about
#    20 MB: content in every chunk, tool-call fragments in every fourth), read in 64 KiB
#    pieces, side by side with bench/ai_stream.py, the same algorithm in python3 with its
#    json module. Both answers must be the same bytes.
# 2. firebase-jwt-verify of one token VERIFY times (default 20000) with its key cached,
#    against a loopback key endpoint and a throwaway key made with openssl.
# 3. openai-response-parse over a plain (not streamed) answer whose message is PLAIN_MB MiB
#    of words (default 32), read in 1 KiB pieces (as http-request's read hands them over) and
#    in 64 KiB pieces, and a quarter of it in 1 KiB pieces: the time must grow with the
#    length (about 4x from the quarter to the whole), whatever the piece size.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loam="$(realpath "${1:-$here/../build/loam}")"
chunks=${CHUNKS:-100000}
verifications=${VERIFY:-20000}
plain_mb=${PLAIN_MB:-32}
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# cpu <command...>: runs it, prints "wall user+sys" in seconds; output goes to $work/out.
cpu() { /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/out"; awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/time"; }

python3 "$here/ai_stream.py" make "$work/stream.txt" "$chunks"
echo "event stream: $(stat -c %s "$work/stream.txt") bytes, $chunks chunks"
read -r lw lc < <(cpu "$loam" "$here/ai_stream.lsp" "$work/stream.txt")
mv "$work/out" "$work/loam.json"
read -r pw pc < <(cpu python3 "$here/ai_stream.py" parse "$work/stream.txt")
same=no
cmp -s "$work/out" "$work/loam.json" && same=yes
printf "%-22s %8s %8s %12s\n" "stream parse" loam python3 python3/loam
printf "%-22s %8s %8s %12.2f\n" "wall (s)" "$lw" "$pw" "$(awk -v a="$pw" -v b="$lw" 'BEGIN {print a / (b > 0 ? b : 0.01)}')"
printf "%-22s %8s %8s %12.2f\n" "cpu (s)" "$lc" "$pc" "$(awk -v a="$pc" -v b="$lc" 'BEGIN {print a / (b > 0 ? b : 0.01)}')"
echo "same answer: $same"

# Token verification with a cached key.
mkdir -p "$work/keys"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
python3 -c 'import json, sys; print(json.dumps({"k1": open(sys.argv[1]).read()}))' \
  "$work/cert.pem" >"$work/keys/keys.json"
echo 3600 >"$work/keys/max-age"
python3 "$here/../tests/cli/key-server.py" "$work/keys" "$work/port" &
server=$!
while [ ! -f "$work/port" ]; do sleep 0.1; done
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
h=$(printf '{"alg":"RS256","kid":"k1","typ":"JWT"}' | b64url)
c=$(printf '{"iss":"https://issuer.bench/p","aud":"p","sub":"u","iat":%s,"exp":%s,"email":"a@b.c","name":"N"}' \
  $((now - 10)) $((now + 3600)) | b64url)
token="$h.$c.$(printf '%s' "$h.$c" | openssl dgst -sha256 -sign "$work/key.pem" | b64url)"
cat >"$work/verify.lsp" <<LSP
(firebase-jwt-verify "$token")
(define n $verifications)
(define i 0)
(define start (timestamp))
(for (< i n) (firebase-jwt-verify "$token") (update i (+ i 1)))
(println (/ (/ (- (timestamp) start) 1000.0) n))
LSP
export LOAM_FIREBASE_KEY_URL="http://127.0.0.1:$(cat "$work/port")/keys"
export LOAM_FIREBASE_PROJECT_ID=p LOAM_FIREBASE_ISSUER_PREFIX=https://issuer.bench/
read -r _ vc < <(cpu "$loam" "$work/verify.lsp")
printf "firebase-jwt-verify with a cached key: %.1f µs per call by the clock, %.1f µs of CPU (%s calls)\n" \
  "$(cat "$work/out")" "$(awk -v c="$vc" -v n="$verifications" 'BEGIN {print c * 1e6 / n}')" "$verifications"

# A plain answer cut into small pieces.
plain() {  # plain FILE MIB
  python3 -c 'import json, sys
size = int(float(sys.argv[2]) * (1 << 20))
text = "".join("w%d " % i for i in range(size // 3))[:size]
json.dump({"id": "c1", "object": "chat.completion", "created": 1, "model": "m",
           "choices": [{"index": 0, "finish_reason": "stop",
                        "message": {"role": "assistant", "content": text}}]},
          open(sys.argv[1], "w"))' "$1" "$2"
}
plain "$work/plain.json" "$plain_mb"
plain "$work/quarter.json" "$(awk -v m="$plain_mb" 'BEGIN {print m / 4}')"
read -r _ c1k < <(cpu "$loam" "$here/ai_stream.lsp" "$work/plain.json" 1024)
read -r _ c64k < <(cpu "$loam" "$here/ai_stream.lsp" "$work/plain.json" 65536)
read -r _ cq < <(cpu "$loam" "$here/ai_stream.lsp" "$work/quarter.json" 1024)
printf "plain answer of %s MiB, CPU seconds: 1 KiB pieces %s, 64 KiB pieces %s; a quarter of it in 1 KiB pieces %s (ratio %.1f; linear is about 4)\n" \
  "$plain_mb" "$c1k" "$c64k" "$cq" "$(awk -v a="$c1k" -v b="$cq" 'BEGIN {print a / (b > 0 ? b : 0.01)}')"
