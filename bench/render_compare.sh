#!/usr/bin/env bash
# Renders the pages of the benchmark document at 1000 px width with our
# engine (render and PNG encoding), mutool draw and pdftoppm, and prints the
# time per page and the ratios.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
export FOLVANE_LOG=off
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

PAGES=$("$BUILD/bench/bench_render" --write-doc "$TMP/doc.pdf")
ours_ms=$("$BUILD/bench/bench_render" --benchmark_filter=BM_RenderPageToPng \
  --benchmark_min_time=2 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"])')

time_ms() {  # command... -> milliseconds per page over 3 runs (best)
  local best=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    local ms=$(( (e - s) / 1000000 ))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  python3 -c "print($best / $PAGES)"
}
mutool_ms=$(time_ms mutool draw -q -w 1000 -o "$TMP/m%d.png" "$TMP/doc.pdf")
poppler_ms=$(time_ms pdftoppm -png -scale-to-x 1000 -scale-to-y -1 "$TMP/doc.pdf" "$TMP/p")

python3 - "$ours_ms" "$mutool_ms" "$poppler_ms" <<'PY'
import sys
ours, mutool, poppler = map(float, sys.argv[1:])
print(f"ms per page at 1000 px: folvane {ours:.2f}, mutool draw {mutool:.2f}, pdftoppm {poppler:.2f}")
print(f"folvane / mutool  = {ours / mutool:.2f}  (target <= 1.00)")
print(f"folvane / pdftoppm = {ours / poppler:.2f}")
PY
