#!/usr/bin/env bash
# Rendering beside mutool draw and pdftoppm, in one run: the same pages of
# real documents rendered at 1000 px width to PNG files, each tool in a
# process of its own (opening the file included), the best wall time of
# ROUNDS runs divided by the number of pages.
#
#   bench/render_compare.sh [--generated] [ROUNDS]   (default 3)
#
# Samples (to keep a run bounded): 40 pages from the middle of source2e.pdf,
# 40 pages of interface3.pdf, 20 pages from the middle of the 2,000- and the
# 20,000-page concatenation of the manuals (see bench/lib/real_docs.sh).
# Our side: bench_real_tasks render (open_document + render_page, the PNG
# as the page receives it). --generated renders the generated 20-page
# document of bench_render instead, as earlier versions of this script did.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
source "$ROOT/bench/lib/real_docs.sh"
export FOLVANE_LOG=off
GENERATED=0
[[ "${1:-}" == "--generated" ]] && GENERATED=1 && shift
ROUNDS="${1:-3}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
BENCH="$BUILD/bench/bench_real_tasks"
[[ -x "$BENCH" ]] || { echo "fehlt: $BENCH (cmake --build build --target bench_real_tasks)" >&2; exit 1; }

# name file first-page(1-based) count
SAMPLES=()
if ((GENERATED)); then
  n=$("$BUILD/bench/bench_render" --write-doc "$TMP/doc.pdf")
  SAMPLES+=("generiert $TMP/doc.pdf 1 $n")
else
  real_docs_prepare
  SAMPLES+=("source2e $SOURCE2E 601 40")
  SAMPLES+=("interface3 $INTERFACE3 1 40")
  SAMPLES+=("manuals-2000 $MANUALS_2000 1001 20")
  SAMPLES+=("manuals-20000 $MANUALS_20000 10001 20")
fi

best_ms() {  # command... -> best wall milliseconds of ROUNDS runs
  local best="" s e ms
  for ((r = 0; r < ROUNDS; r++)); do
    rm -f "$TMP"/o*.png
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "fehlgeschlagen: $*" >&2; exit 1; }
    e=$(date +%s%N)
    ms=$(((e - s) / 1000000))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}

printf '%-14s %5s   %10s %10s %10s   %8s %8s\n' Dokument Seiten folvane mutool pdftoppm f/mutool f/poppler
for sample in "${SAMPLES[@]}"; do
  read -r name file first count <<<"$sample"
  last=$((first + count - 1))
  ours=$(best_ms "$BENCH" render "$file" $((first - 1)) "$count" 1000)
  mutool=$(best_ms mutool draw -q -w 1000 -o "$TMP/o%d.png" "$file" "$first-$last")
  poppler=$(best_ms pdftoppm -png -f "$first" -l "$last" -scale-to-x 1000 -scale-to-y -1 "$file" "$TMP/o")
  awk -v n="$name" -v c="$count" -v a="$ours" -v m="$mutool" -v p="$poppler" 'BEGIN {
    printf "%-14s %5d   %7.1f ms %7.1f ms %7.1f ms   %7.2fx %7.2fx\n", n, c, a / c, m / c, p / c, a / m, a / p }'
done
echo "ms je Seite bei 1000 px, PNG-Dateien, Öffnen eingeschlossen, beste von $ROUNDS Läufen"
echo "Vergleich: mutool draw -q -w 1000 -o o%d.png FILE A-B; pdftoppm -png -f A -l B -scale-to-x 1000 -scale-to-y -1 FILE o"
