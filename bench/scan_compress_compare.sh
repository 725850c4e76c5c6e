#!/usr/bin/env bash
# Compression of a long scan beside ghostscript: bench_compress --compress
# (open, estimate, compress_document, save_document in a fresh process) with
# the balanced profile, and gs -dPDFSETTINGS=/ebook, RUNS times each,
# interleaved; each run's wall time and peak memory (/usr/bin/time), then
# the medians and their ratios, and the median of the compression's own
# time as bench_compress reports it. The machine's load is printed before
# and after.
#
#   bench/scan_compress_compare.sh DIR [RUNS] [FILE]
#       DIR holds long-scan.pdf and long-scan-stamped.pdf (made by
#       bench/make_long_scan.sh DIR when missing: 100 pages at 300 dpi, the
#       second with a picture stamped on every page, so two images per
#       page); FILE names the one compressed (default long-scan.pdf); RUNS
#       defaults to 3.
#
# Needs the target bench_compress built, ghostscript and time; making the
# scan needs imagemagick and img2pdf (scripts/setup.sh installs them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="${BENCH:-${BUILD:-$ROOT/build}/bench/bench_compress}"
DIR="$1"
RUNS="${2:-3}"
IN="$DIR/${3:-long-scan.pdf}"
[[ -f "$IN" ]] || "$ROOT/bench/make_long_scan.sh" "$DIR" >/dev/null
export FOLVANE_LOG=off
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "input: $IN ($(stat -c %s "$IN") bytes, $(pdfinfo "$IN" | awk '/^Pages:/{print $2}') pages)"
printf '%-4s %-22s %9s %10s %12s\n' run tool seconds peak-MB result-bytes
ours=() own=() gs=() ours_mb=() gs_mb=()
for ((i = 1; i <= RUNS; i++)); do
  /usr/bin/time -f '%e %M' -o "$OUT/time" "$BENCH" --compress "$IN" balanced \
    "$OUT/ours.pdf" >"$OUT/said" 2>/dev/null
  read -r s kb < "$OUT/time"
  ours+=("$s") ours_mb+=("$((kb / 1024))")
  # The process's time beside the compression's own (without the estimate
  # the dialog shows first, nor start-up and opening).
  own+=("$(awk '{for (i = 1; i < NF; ++i) if ($i == "seconds") print $(i + 1)}' "$OUT/said")")
  printf '%-4s %-22s %9s %10s %12s\n' "$i" "folvane balanced" "$s" "$((kb / 1024))" "$(stat -c %s "$OUT/ours.pdf")"
  /usr/bin/time -f '%e %M' -o "$OUT/time" gs -q -dNOPAUSE -dBATCH -dSAFER \
    -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -sOutputFile="$OUT/gs.pdf" "$IN" \
    >/dev/null 2>&1
  read -r s kb < "$OUT/time"
  gs+=("$s") gs_mb+=("$((kb / 1024))")
  printf '%-4s %-22s %9s %10s %12s\n' "$i" "gs /ebook" "$s" "$((kb / 1024))" "$(stat -c %s "$OUT/gs.pdf")"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") mg=$(median "${gs[@]}")
po=$(median "${ours_mb[@]}") pg=$(median "${gs_mb[@]}")
echo "median: folvane ${mo} s ${po} MB, gs ${mg} s ${pg} MB;" \
  "time $(python3 -c "print(f'{$mo / $mg:.2f}')")x, memory $(python3 -c "print(f'{$po / $pg:.2f}')")x"
mc=$(median "${own[@]}")
echo "median of the compression alone: ${mc} s; $(python3 -c "print(f'{$mc / $mg:.2f}')")x gs"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
