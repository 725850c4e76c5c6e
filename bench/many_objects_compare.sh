#!/usr/bin/env bash
# Redaction on a file of a million small objects beside mutool clean, with
# time and peak memory of each (/usr/bin/time), and what loading costs.
#
#   bench/many_objects_compare.sh [DIR]   (DIR keeps the document)
#
# Run by hand; needs the target bench_many_objects built and mupdf-tools.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/bench_many_objects"
export FOLVANE_LOG=off
if [[ $# -ge 1 ]]; then
  DIR="$1"
  mkdir -p "$DIR"
else
  DIR="$(mktemp -d)"
  trap 'rm -rf "$DIR"' EXIT
fi
DOC="$DIR/many.pdf"
[[ -f "$DOC" ]] || "$BENCH" --write "$DOC"
echo "document: $(stat -c %s "$DOC") bytes"
/usr/bin/time -f 'folvane apply_redactions_secure: %e s, peak %M KB' \
  "$BENCH" --redact "$DOC"
/usr/bin/time -f 'folvane page_count x10: %e s, peak %M KB' \
  "$BENCH" --count "$DOC"
/usr/bin/time -f 'mutool clean: %e s, peak %M KB' \
  mutool clean "$DOC" "$DIR/mutool.pdf"
/usr/bin/time -f 'qpdf --check: %e s, peak %M KB' \
  qpdf --check "$DOC" >/dev/null
