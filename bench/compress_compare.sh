#!/usr/bin/env bash
# Compression side by side: for each real document (source2e.pdf and
# interface3.pdf of texlive-latex-base-doc, the manuals concatenated to 2,000
# pages, see bench/lib/real_docs.sh) the result of each profile with its
# estimate, qpdf's lossless rewrite and ghostscript's /ebook, each with its
# time and peak memory; then one edit and save of source2e.pdf (1,221 pages,
# object streams) beside qpdf's rewrite.
# With --generated the generated documents are used instead (a 20-page 300
# dpi colour scan and its gray twin, a generated report, a typeset manual;
# the edit on a generated 1,221-page manual).
#
#   bench/compress_compare.sh [--generated] [DIR]   (DIR keeps the outputs)
#
# The seconds of our profiles are compress_document + save_document (the
# estimate before it untimed); "wall" is the whole process, as for the
# others.
# Run by hand; needs the target bench_compress built, qpdf and ghostscript.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/bench_compress"
source "$ROOT/bench/lib/real_docs.sh"
export FOLVANE_LOG=off
GENERATED=0
[[ "${1:-}" == "--generated" ]] && GENERATED=1 && shift
if [[ $# -ge 1 ]]; then
  DIR="$1"
  mkdir -p "$DIR"
else
  DIR="$(mktemp -d)"
  trap 'rm -rf "$DIR"' EXIT
fi
if ((GENERATED)); then
  [[ -f "$DIR/scan.pdf" ]] || "$BENCH" --write-inputs "$DIR"
  DOCUMENTS=(scan scan-gray report manual)
  EDITED="$DIR/manual-large.pdf"
else
  real_docs_prepare
  ln -sf "$SOURCE2E" "$DIR/source2e.pdf"
  ln -sf "$INTERFACE3" "$DIR/interface3.pdf"
  ln -sf "$MANUALS_2000" "$DIR/manuals-2000.pdf"
  DOCUMENTS=(source2e interface3 manuals-2000)
  EDITED="$SOURCE2E"
fi

# run OUTFILE command... -> "seconds peak_kb" (the command's own output is
# kept in $DIR/last.txt)
run() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$DIR/time.txt" "$@" >"$DIR/last.txt" 2>/dev/null
  cat "$DIR/time.txt"
}

size() { stat -L -c %s "$1"; }
pct() { python3 -c "print(f'{100.0 * $1 / $2:.1f} %')"; }
mb() { python3 -c "print(f'{$1 / 1e6:.2f} MB')"; }

printf '%-16s %-26s %12s %9s %12s %8s %9s %8s %8s\n' document tool result share estimate est/res seconds wall peak
for doc in "${DOCUMENTS[@]}"; do
  in="$DIR/$doc.pdf"
  orig=$(size "$in")
  printf '%-16s %-26s %12s\n' "$doc" "original" "$(mb "$orig")"
  for profile in balanced email lossless; do
    out="$DIR/$doc.$profile.pdf"
    read -r secs peak < <(run "$out" "$BENCH" --compress "$in" "$profile" "$out")
    read -r _ est _ res _ inner < "$DIR/last.txt"
    printf '%-16s %-26s %12s %9s %12s %8s %9s %8s %7sM\n' "" "folvane $profile" \
      "$(mb "$res")" "$(pct "$res" "$orig")" "$(mb "$est")" \
      "$(python3 -c "print(f'{$est / $res:.2f}')")" "$inner" "$secs" "$((peak / 1024))"
  done
  out="$DIR/$doc.qpdf.pdf"
  read -r secs peak < <(run "$out" qpdf --recompress-flate --compression-level=9 \
    --object-streams=generate "$in" "$out")
  printf '%-16s %-26s %12s %9s %12s %8s %9s %8s %7sM\n' "" "qpdf -l9 objstm" \
    "$(mb "$(size "$out")")" "$(pct "$(size "$out")" "$orig")" "" "" "" "$secs" "$((peak / 1024))"
  out="$DIR/$doc.gs.pdf"
  read -r secs peak < <(run "$out" gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite \
    -dPDFSETTINGS=/ebook -sOutputFile="$out" "$in")
  printf '%-16s %-26s %12s %9s %12s %8s %9s %8s %7sM\n' "" "gs /ebook" \
    "$(mb "$(size "$out")")" "$(pct "$(size "$out")" "$orig")" "" "" "" "$secs" "$((peak / 1024))"
done

in="$EDITED"
out="$DIR/edited.pdf"
read -r secs peak < <(run "$out" "$BENCH" --edit-save "$in" "$out")
read -r _ edited _ inner < "$DIR/last.txt"
read -r _ layout _ layout_cpu _ < <("$BENCH" --layout-cost "$in" 2>/dev/null)
read -r qsecs qpeak < <(run "$DIR/edited.qpdf.pdf" qpdf --object-streams=generate "$in" "$DIR/edited.qpdf.pdf")
echo
echo "rotate_page + save_document, $(basename "$in") ($(real_docs_pages "$in") pages, object streams):"
echo "  original $(mb "$(size "$in")"), after the edit $(mb "$edited") ($(pct "$edited" "$(size "$in")")), ${inner} s (process ${secs} s), peak $((peak / 1024)) MB"
echo "  of which writing object streams again: ${layout} s (${layout_cpu} s CPU)"
echo "  qpdf --object-streams=generate of the original: $(mb "$(size "$DIR/edited.qpdf.pdf")"), ${qsecs} s, peak $((qpeak / 1024)) MB"
