#!/usr/bin/env bash
# JSON benchmark driver: runs bench/json.lsp, then python3's json and node's JSON on the
# very document it made, and prints the times side by side with loam/peer ratios.
# Then it measures parse and stringify as CPU time (user + system) of separate processes,
# which a busy machine disturbs less than wall time, and the peak resident size of a
# process that parses the document, for loam and node.
#
#   bench/json.sh [loam-executable]     (default: build/loam)
#   RUNS=9 bench/json.sh                (runs per step for the CPU medians; default 5)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loam="${1:-$here/../build/loam}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$here" && "$loam" json.lsp) >"$work/out"
head -n -1 "$work/out" >"$work/loam"
tail -n 1 "$work/out" >"$work/doc.json"
rm "$work/out"

# The peers do what json.lsp does: parse, the same kind of path queries, write back.
cat >"$work/peer.py" <<'PY'
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read().rstrip("\n")
t = time.perf_counter(); doc = json.loads(text); parse = time.perf_counter() - t
n = len(doc["items"]); found = 0
t = time.perf_counter()
for k in range(0, 3000, 3):
    i = (k * 7919) % n
    item = doc["items"][i]
    item["name"]; item["dims"]["w"]; item["price"]; found += 3
query = time.perf_counter() - t
t = time.perf_counter(); back = json.dumps(doc, sort_keys=True, separators=(",", ":")); out = time.perf_counter() - t
print("parse %.0f\nquery %.1f\nstringify %.0f" % (parse * 1e3, query * 1e3, out * 1e3))
PY
cat >"$work/peer.js" <<'JS'
const fs = require("fs");
const text = fs.readFileSync(process.argv[2], "utf8").replace(/\n$/, "");
const now = () => Number(process.hrtime.bigint()) / 1e6;
let t = now(); const doc = JSON.parse(text); const parse = now() - t;
const n = doc.items.length; let found = 0;
t = now();
for (let k = 0; k < 3000; k += 3) {
  const item = doc.items[(k * 7919) % n];
  item.name; item.dims.w; item.price; found += 3;
}
const query = now() - t;
t = now(); const back = JSON.stringify(doc); const out = now() - t;
console.log(`parse ${parse.toFixed(0)}\nquery ${query.toFixed(1)}\nstringify ${out.toFixed(0)}`);
JS
python3 "$work/peer.py" "$work/doc.json" >"$work/python"
node "$work/peer.js" "$work/doc.json" >"$work/node"

size=$(stat -c %s "$work/doc.json")
echo "document: $size bytes"
printf "%-10s %10s %10s %10s %14s %12s\n" step loam python3 node loam/python3 loam/node
for step in parse query stringify; do
  l=$(awk -v s="$step" '$2 == s {print $3}' "$work/loam")
  p=$(awk -v s="$step" '$1 == s {print $2}' "$work/python")
  n=$(awk -v s="$step" '$1 == s {print $2}' "$work/node")
  awk -v s="$step" -v l="$l" -v p="$p" -v n="$n" 'BEGIN {
    printf "%-10s %10s %10s %10s %14.2f %12.2f\n", s, l, p, n, l / (p > 0 ? p : 0.001), l / (n > 0 ? n : 0.001) }'
done
echo "(milliseconds, wall clock; loam's query step makes 3000 path queries, the peers 3000 lookups)"

# ---- CPU time and peak memory, each step in a process of its own ------------------------
cat >"$work/step.js" <<'JS'
const fs = require("fs");
const step = process.argv[2];
const text = fs.readFileSync(process.argv[3], "utf8").replace(/\n$/, "");
let doc, back;
if (step !== "read") doc = JSON.parse(text);
if (step === "stringify") back = JSON.stringify(doc);
JS
runs="${RUNS:-5}"
# Prints "<cpu ms> <peak KB>" of one process.
run_step() {
  local who=$1 step=$2
  if [ "$who" = loam ]; then
    /usr/bin/time -f '%U %S %M' -o "$work/time" "$loam" "$here/json-step.lsp" "$step" "$work/doc.json" >/dev/null
  else
    /usr/bin/time -f '%U %S %M' -o "$work/time" node "$work/step.js" "$step" "$work/doc.json" >/dev/null
  fi
  awk '{ printf "%.0f %s\n", ($1 + $2) * 1000, $3 }' "$work/time"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Each round runs the three steps back to back, so that the differences between them are
# taken under the same load; the medians of the differences over the rounds are kept.
for who in loam node; do
  : >"$work/$who-rounds"
  for _ in $(seq "$runs"); do
    read -r r _ < <(run_step "$who" read)
    read -r p prss < <(run_step "$who" parse)
    read -r w _ < <(run_step "$who" stringify)
    echo "$((p - r)) $((w - p)) $prss" >>"$work/$who-rounds"
  done
done
column() { awk -v c="$2" '{print $c}' "$work/$1-rounds" | median; }
echo
printf "%-22s %10s %10s %12s\n" "CPU time (median of $runs)" loam node loam/node
for step in parse stringify; do
  c=1; [ "$step" = stringify ] && c=2
  l=$(column loam $c)
  n=$(column node $c)
  awk -v s="$step" -v l="$l" -v n="$n" 'BEGIN {
    printf "%-22s %10s %10s %12.2f\n", s, l, n, l / (n > 0 ? n : 1) }'
done
l=$(column loam 3); n=$(column node 3)
awk -v l="$l" -v n="$n" 'BEGIN {
  printf "%-22s %10.0f %10.0f %12.2f\n", "peak RSS of a parse", l / 1024, n / 1024, l / n }'
echo "(CPU milliseconds of a step: its process minus the one that stops before it, run back"
echo " to back; peak RSS in MB)"
