#!/usr/bin/env bash
# Merges 50 generated documents of 20 pages each and splits a 1000-page
# document into single pages with our engine (bench_merge) and with qpdf on
# the same inputs, and prints the times and the ratios (target: <= 1.5).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
export FOLVANE_LOG=off
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

"$BUILD/bench/bench_merge" --write-inputs "$TMP"
# Best of five repetitions on each side, so that a busy machine skews the
# ratio less.
ours=$("$BUILD/bench/bench_merge" --benchmark_min_time=0.5 \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, sys
best = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    name = b.get("run_name", b["name"])
    best[name] = min(best.get(name, b["real_time"]), b["real_time"])
for name, t in best.items():
    print(name, t)')
ours_ms() { awk -v n="$1" '$1 == n { print $2 }' <<<"$ours"; }

time_ms() {  # command... -> best wall time of 5 runs in milliseconds
  local best=""
  for _ in 1 2 3 4 5; do
    local s e
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    local ms=$(( (e - s) / 1000000 ))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}
mkdir -p "$TMP/split"
qpdf_merge=$(time_ms qpdf --empty --pages "$TMP"/in??.pdf -- "$TMP/merged.pdf")
qpdf_split=$(time_ms qpdf --split-pages "$TMP/big.pdf" "$TMP/split/p-%d.pdf")

python3 - "$(ours_ms BM_Merge50x20)" "$(ours_ms BM_Merge50x20WithBookmarks)" \
  "$(ours_ms BM_Split1000)" "$qpdf_merge" "$qpdf_split" <<'PY'
import sys
merge, merge_bm, split, q_merge, q_split = map(float, sys.argv[1:])
print(f"merge 50 x 20 pages:   folvane {merge:.0f} ms (with outline {merge_bm:.0f} ms), qpdf {q_merge:.0f} ms")
print(f"split 1000 pages:      folvane {split:.0f} ms, qpdf {q_split:.0f} ms")
print(f"merge   folvane / qpdf = {merge / q_merge:.2f}  (with outline {merge_bm / q_merge:.2f}; target <= 1.50)")
print(f"split   folvane / qpdf = {split / q_split:.2f}  (target <= 1.50)")
PY
