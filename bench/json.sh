#!/usr/bin/env bash
# JSON benchmark driver: runs bench/json.lsp, then python3's json and node's JSON on the
# very document it made, and prints the times side by side with loam/peer ratios.
#
#   bench/json.sh [loam-executable]     (default: build/loam)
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
