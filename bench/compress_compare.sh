#!/usr/bin/env bash
# Compression side by side: for each generated document (a 20-page 300 dpi
# colour scan and its gray twin, a generated report, a typeset manual) the
# result of each profile with its estimate, qpdf's lossless rewrite and
# ghostscript's /ebook, each with its time and peak memory; then one edit
# and save of a 1,221-page manual with object streams.
#
#   bench/compress_compare.sh [DIR]   (DIR keeps inputs and outputs)
#
# Run by hand; needs the target bench_compress built, qpdf and ghostscript.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/bench_compress"
export FOLVANE_LOG=off
if [[ $# -ge 1 ]]; then
  DIR="$1"
  mkdir -p "$DIR"
else
  DIR="$(mktemp -d)"
  trap 'rm -rf "$DIR"' EXIT
fi
[[ -f "$DIR/scan.pdf" ]] || "$BENCH" --write-inputs "$DIR"

# run OUTFILE command... -> "seconds peak_kb" (the command's own output is
# kept in $DIR/last.txt)
run() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$DIR/time.txt" "$@" >"$DIR/last.txt" 2>/dev/null
  cat "$DIR/time.txt"
}

size() { stat -c %s "$1"; }
pct() { python3 -c "print(f'{100.0 * $1 / $2:.1f} %')"; }
mb() { python3 -c "print(f'{$1 / 1e6:.2f} MB')"; }

printf '%-16s %-26s %12s %9s %12s %8s %9s %8s\n' document tool result share estimate est/res seconds peak
for doc in scan scan-gray report manual; do
  in="$DIR/$doc.pdf"
  orig=$(size "$in")
  printf '%-16s %-26s %12s\n' "$doc" "original" "$(mb "$orig")"
  for profile in balanced email lossless; do
    out="$DIR/$doc.$profile.pdf"
    read -r secs peak < <(run "$out" "$BENCH" --compress "$in" "$profile" "$out")
    read -r _ est _ res _ inner < "$DIR/last.txt"
    printf '%-16s %-26s %12s %9s %12s %8s %9s %7sM\n' "" "folvane $profile" \
      "$(mb "$res")" "$(pct "$res" "$orig")" "$(mb "$est")" \
      "$(python3 -c "print(f'{$est / $res:.2f}')")" "$inner" "$((peak / 1024))"
  done
  out="$DIR/$doc.qpdf.pdf"
  read -r secs peak < <(run "$out" qpdf --recompress-flate --compression-level=9 \
    --object-streams=generate "$in" "$out")
  printf '%-16s %-26s %12s %9s %12s %8s %9s %7sM\n' "" "qpdf -l9 objstm" \
    "$(mb "$(size "$out")")" "$(pct "$(size "$out")" "$orig")" "" "" "$secs" "$((peak / 1024))"
  out="$DIR/$doc.gs.pdf"
  read -r secs peak < <(run "$out" gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite \
    -dPDFSETTINGS=/ebook -sOutputFile="$out" "$in")
  printf '%-16s %-26s %12s %9s %12s %8s %9s %7sM\n' "" "gs /ebook" \
    "$(mb "$(size "$out")")" "$(pct "$(size "$out")" "$orig")" "" "" "$secs" "$((peak / 1024))"
done

in="$DIR/manual-large.pdf"
out="$DIR/manual-large.edited.pdf"
read -r secs peak < <(run "$out" "$BENCH" --edit-save "$in" "$out")
read -r _ edited _ inner < "$DIR/last.txt"
read -r _ layout _ layout_cpu _ < <("$BENCH" --layout-cost "$in" 2>/dev/null)
qpdf --object-streams=generate "$in" "$DIR/manual-large.qpdf.pdf"
echo
echo "rotate_page + save_document, 1,221-page manual with object streams:"
echo "  original $(mb "$(size "$in")"), after the edit $(mb "$edited") ($(pct "$edited" "$(size "$in")")), ${inner} s, peak $((peak / 1024)) MB"
echo "  of which writing object streams again: ${layout} s (${layout_cpu} s CPU)"
echo "  qpdf --object-streams=generate of the original: $(mb "$(size "$DIR/manual-large.qpdf.pdf")")"
