#!/usr/bin/env bash
# PDF/A export, signing and memory over open/close cycles on real documents,
# each figure beside the peer tool doing the same work in the same run:
#   pdfa     export_pdfa of the document        ghostscript -dPDFA=2
#   sign     sign_document_crypto + save_document
#                                               qpdf in.pdf out.pdf (a rewrite,
#                                               the least a signing tool does)
#   cycles   100 times open_document, render_page of page 1, close_document:
#            the resident memory after cycles 1, 10, 25, 50, 75, 100 (it has
#            to level off); the time of one cycle and the peak of all beside
#            one mutool draw of page 1
# Each side is a process of its own, timed from start to exit with its peak
# resident memory (/usr/bin/time); the best of ROUNDS runs.
#
#   bench/pdfa_sign_memory.sh [ROUNDS] [CYCLES]   (defaults 2 and 100)
#
# Documents: source2e.pdf and interface3.pdf of texlive-latex-base-doc and
# the manuals concatenated to 2,000 and 20,000 pages (bench/lib/real_docs.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
source "$ROOT/bench/lib/real_docs.sh"
export FOLVANE_LOG=off
ROUNDS="${1:-2}"
CYCLES="${2:-100}"
BENCH="$BUILD/bench/bench_real_tasks"
[[ -x "$BENCH" ]] || { echo "fehlt: $BENCH (cmake --build build --target bench_real_tasks)" >&2; exit 1; }
real_docs_prepare
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

row() {  # figure ours_ms ours_mb tool peer_ms peer_mb
  awk -v f="$1" -v a="$2" -v am="$3" -v t="$4" -v p="$5" -v pm="$6" 'BEGIN {
    printf "%-30s %9d ms %6d MB   %-16s %9d ms %6d MB   %6.2fx  %6.2fx\n", f, a, am, t, p, pm, a / p, am / pm }'
}

printf '%-30s %19s   %-16s %19s   %7s  %7s\n' "" "folvane" "Vergleich" "" "Zeit" "Speicher"
for doc in "$SOURCE2E" "$INTERFACE3"; do
  name="$(basename "$doc" .pdf)"
  read -r a am < <(measure "$BENCH" pdfa "$doc" "$TMP/out.pdf")
  read -r p pm < <(measure gs -q -dPDFA=2 -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite \
    -dPDFACompatibilityPolicy=1 -sColorConversionStrategy=RGB -sOutputFile="$TMP/out.pdf" "$doc")
  row "export_pdfa $name" "$a" "$am" "gs -dPDFA=2" "$p" "$pm"
done
# One identity for all signatures, made before any timing.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$TMP/key.pem" -out "$TMP/cert.pem" \
  -subj "/CN=Bench Signatur" -days 2 2>/dev/null
openssl pkcs12 -export -inkey "$TMP/key.pem" -in "$TMP/cert.pem" -out "$TMP/id.p12" \
  -passout pass:geheim
for doc in "$SOURCE2E" "$MANUALS_2000" "$MANUALS_20000"; do
  name="$(basename "$doc" .pdf)"
  read -r a am < <(measure "$BENCH" sign "$doc" "$TMP/out.pdf" "$TMP/id.p12")
  read -r p pm < <(measure qpdf "$doc" "$TMP/out.pdf")
  row "sign+save $name" "$a" "$am" "qpdf in out" "$p" "$pm"
done

read -r a am < <(measure "$BENCH" cycles "$SOURCE2E" "$CYCLES")
cp "$TMP/last.txt" "$TMP/cycles.txt"
levels="$(awk '$1 == "cycle" { printf "%s:%d ", $2, $3 / 1024 }' "$TMP/cycles.txt")"
read -r p pm < <(measure mutool draw -q -w 800 -o "$TMP/out.png" "$SOURCE2E" 1)
row "open/render/close (je Zyklus)" "$((a / CYCLES))" "$am" "mutool draw S. 1" "$p" "$pm"
echo "resident MB after cycle N (source2e.pdf): $levels"
awk '$1 == "cycle" { r[++n] = $3 } END {
  if (n >= 3) printf "growth from cycle 10 to the last: %.1f MB\n", (r[n] - r[2]) / 1024 }' "$TMP/cycles.txt"
echo
echo "Befehle: $BENCH pdfa FILE OUT; $BENCH sign FILE OUT id.p12; $BENCH cycles FILE $CYCLES;"
echo "  gs -q -dPDFA=2 -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -dPDFACompatibilityPolicy=1 -sColorConversionStrategy=RGB -sOutputFile=OUT FILE"
echo "  qpdf FILE OUT; mutool draw -q -w 800 -o OUT.png FILE 1; best of $ROUNDS runs"
