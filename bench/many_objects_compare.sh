#!/usr/bin/env bash
# Redaction on a document of very many objects beside mutool clean, with
# time and peak memory of each (/usr/bin/time), and what loading costs. By
# default the document is the real manuals concatenated to 20,000 pages
# (bench/lib/real_docs.sh); with --generated a file of a million small
# objects.
#
#   bench/many_objects_compare.sh [--generated] [DIR]   (DIR keeps the
#                                                        generated document)
#
# Run by hand; needs the target bench_many_objects built and mupdf-tools.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/bench_many_objects"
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
  DOC="$DIR/many.pdf"
  [[ -f "$DOC" ]] || "$BENCH" --write "$DOC"
else
  real_docs_prepare
  DOC="$MANUALS_20000"
fi
echo "document: $DOC, $(stat -c %s "$DOC") bytes, $(qpdf --show-xref "$DOC" 2>/dev/null | wc -l) objects"
/usr/bin/time -f 'folvane apply_redactions_secure: %e s, peak %M KB' \
  "$BENCH" --redact "$DOC"
/usr/bin/time -f 'folvane page_count x10: %e s, peak %M KB' \
  "$BENCH" --count "$DOC"
/usr/bin/time -f 'mutool clean: %e s, peak %M KB' \
  mutool clean "$DOC" "$DIR/mutool.pdf"
/usr/bin/time -f 'qpdf --check: %e s, peak %M KB' \
  qpdf --check "$DOC" >/dev/null
