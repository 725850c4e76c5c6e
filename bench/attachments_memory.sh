#!/usr/bin/env bash
# Peak memory and time of attachment work on a large file, beside qpdf doing
# the same in the same run:
#   attach    open_document, add_attachment of a SIZE MB file, save_document
#                                        qpdf --add-attachment FILE -- in out
#   extract   open_document, save_attachment of that file
#                                        qpdf --show-attachment=NAME in > out
# Each side is a process of its own, timed from start to exit with its peak
# resident memory (/usr/bin/time); the best time and the largest peak of
# ROUNDS runs. The documents are source2e.pdf of texlive-latex-base-doc
# (1,221 pages: its opening starts work of its own meanwhile) and a
# one-page LaTeX document of tests/fixtures; the attached file is random
# data (it does not compress). The same action with a file of one byte
# gives the process's own share, and the difference the attachment's.
#
#   bench/attachments_memory.sh [SIZE_MB] [ROUNDS]   (defaults 200 and 2)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
source "$ROOT/bench/lib/real_docs.sh"
export FOLVANE_LOG=off
SIZE_MB="${1:-200}"
ROUNDS="${2:-2}"
BENCH="$BUILD/bench/bench_real_tasks"
[[ -x "$BENCH" ]] || { echo "fehlt: $BENCH (cmake --build build --target bench_real_tasks)" >&2; exit 1; }
[[ -f "$SOURCE2E" ]] ||
  { echo "fehlt: $SOURCE2E (apt-get install texlive-latex-base-doc)" >&2; exit 1; }
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
DATA="$TMP/daten.bin"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$DATA"

row() {  # figure ours_ms ours_mb tool peer_ms peer_mb
  awk -v f="$1" -v a="$2" -v am="$3" -v t="$4" -v p="$5" -v pm="$6" 'BEGIN {
    printf "%-30s %9d ms %6d MB   %-22s %9d ms %6d MB   %6.2fx  %6.2fx\n", f, a, am, t, p, pm, a / p, am / pm }'
}

shell_out() {  # file command... : runs command with its output into file
  local out="$1"
  shift
  "$@" >"$out"
}
export -f shell_out

# The process's own share (the program, the document and the work its
# opening starts) is what the same action with a file of one byte peaks at;
# the attachment's share is the difference, given as a multiple of SIZE.
share() {  # peak_MB base_MB
  awk -v p="$1" -v b="$2" -v s="$SIZE_MB" 'BEGIN { printf "%.2f", (p - b) / s }'
}
head -c 1 /dev/urandom >"$TMP/ein.bin"
printf '%-30s %19s   %-22s %19s   %7s  %7s\n' "" "folvane" "Vergleich" "" "Zeit" "Speicher"
for doc in "$SOURCE2E" "$ROOT/tests/fixtures/latex_subset_page.pdf"; do
  name="$(basename "$doc" .pdf)"
  read -r b bm < <(measure "$BENCH" attach "$doc" "$TMP/ein.bin" "$TMP/out.pdf")
  read -r a am < <(measure "$BENCH" attach "$doc" "$DATA" "$TMP/out.pdf")
  read -r p pm < <(measure qpdf --add-attachment "$DATA" -- "$doc" "$TMP/out.pdf")
  row "attach ${SIZE_MB} MB $name" "$a" "$am" "qpdf --add-attachment" "$p" "$pm"
  echo "  Anteil des Anhangs: $((am - bm)) MB = $(share "$am" "$bm") × ${SIZE_MB} MB (1 Byte: $bm MB)"
  "$BENCH" attach "$doc" "$TMP/ein.bin" "$TMP/small.pdf" >/dev/null
  "$BENCH" attach "$doc" "$DATA" "$TMP/with.pdf" >/dev/null
  read -r b bm < <(measure "$BENCH" extract "$TMP/small.pdf" 0 "$TMP/out.bin")
  read -r a am < <(measure "$BENCH" extract "$TMP/with.pdf" 0 "$TMP/out.bin")
  cmp -s "$TMP/out.bin" "$DATA" || { echo "ausgepackter Anhang weicht ab" >&2; exit 1; }
  read -r p pm < <(measure bash -c 'shell_out "$1" qpdf --show-attachment=daten.bin "$2"' _ "$TMP/out.bin" "$TMP/with.pdf")
  row "extract ${SIZE_MB} MB $name" "$a" "$am" "qpdf --show-attachment" "$p" "$pm"
  echo "  Anteil des Anhangs: $((am - bm)) MB = $(share "$am" "$bm") × ${SIZE_MB} MB (1 Byte: $bm MB)"
done
