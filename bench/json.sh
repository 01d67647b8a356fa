#!/usr/bin/env bash
# JSON benchmark driver: runs bench/json.lsp, then python3's json and node's JSON on the
# very document it made, and prints the times side by side with loam/peer ratios.
# Then it measures parse and stringify as CPU time (user + system) of separate processes,
# which a busy machine disturbs less than wall time, and the peak resident size of a
# process that parses the document, for loam and node.
#
#   bench/json.sh [loam-executable]     (default: build/loam)
#   RUNS=5 bench/json.sh                (CPU runs per step, best kept; default 3)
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
runs="${RUNS:-3}"
# Prints "<cpu ms> <peak KB>": the least CPU time of the runs, and the peak size of that run.
measure() {
  local best="" rss=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >/dev/null
    read -r user sys kb <"$work/time"
    local ms
    ms=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", (u + s) * 1000 }')
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms rss=$kb; fi
  done
  echo "$best $rss"
}
for who in loam node; do
  for step in read parse stringify; do
    if [ "$who" = loam ]; then
      measure "$loam" "$here/json-step.lsp" "$step" "$work/doc.json" >"$work/$who-$step"
    else
      measure node "$work/step.js" "$step" "$work/doc.json" >"$work/$who-$step"
    fi
  done
done
cpu() { awk '{print $1}' "$work/$1-$2"; }
echo
printf "%-22s %10s %10s %12s\n" "CPU time (best of $runs)" loam node loam/node
for step in parse stringify; do
  prev=read; [ "$step" = stringify ] && prev=parse
  l=$(( $(cpu loam $step) - $(cpu loam $prev) ))
  n=$(( $(cpu node $step) - $(cpu node $prev) ))
  awk -v s="$step" -v l="$l" -v n="$n" 'BEGIN {
    printf "%-22s %10s %10s %12.2f\n", s, l, n, l / (n > 0 ? n : 1) }'
done
l=$(awk '{print $2}' "$work/loam-parse"); n=$(awk '{print $2}' "$work/node-parse")
awk -v l="$l" -v n="$n" 'BEGIN {
  printf "%-22s %10.0f %10.0f %12.2f\n", "peak RSS of a parse", l / 1024, n / 1024, l / n }'
echo "(CPU milliseconds of a step: its process minus the one before it; peak RSS in MB)"
