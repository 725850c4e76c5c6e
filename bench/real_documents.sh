#!/usr/bin/env bash
# Edits and opening on real documents, each figure beside the peer tool doing
# the same work, measured in turn in one run (the machine is shared, so only
# figures taken side by side compare).
#
#   bench/real_documents.sh [ROUNDS] [open]   (default 3; medians are printed)
#
# With "open" only the opening figures (open_first, open_last) are taken.
#
# With FOLVANE_BENCH_BEFORE naming another build of bench_real_documents
# (an earlier version), every figure of ours is also taken with it in the
# same rounds and printed beside ("vorher").
#
# Documents: source2e.pdf of texlive-latex-base-doc (1,221 pages, object
# streams) and concatenations of the package's manuals made with
# `qpdf --empty --pages` to 2,000 and 20,000 pages (kept in
# $FOLVANE_BENCH_DOCS, default build/bench-docs, and made again only when
# missing).
#
# Figures and goals:
#   rotate         rotate_page of one page      <= max(2 s, qpdf rewrite / 2)
#   redact         one area on one page         <= max(2 s, qpdf rewrite / 2)
#                  (beside mutool redacting the same area and saving)
#   redact_search  every hit of "nfss" (~150)   <= 10 s (beside mutool)
#   save           save_document after a rotation (beside the qpdf rewrite)
#   open_first     open + first page image      <= 1.5 x mutool draw
#   open_last      open + last page image (End) <= 1.5 x mutool draw
set -euo pipefail
export LC_ALL=C  # the manuals in the same order as the browser tests join them
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROUNDS="${1:-3}"
ONLY="${2:-}"
[[ -z "$ONLY" || "$ONLY" == open ]] || { echo "unbekannt: $ONLY (nur: open)" >&2; exit 2; }
BENCH="${FOLVANE_BENCH_BIN:-$ROOT/build/bench/bench_real_documents}"
# The documents (bench/lib/real_docs.sh): source2e.pdf and the
# concatenations, made on first use.
source "$ROOT/bench/lib/real_docs.sh"

[[ -x "$BENCH" ]] || { echo "fehlt: $BENCH (cmake --build build --target bench_real_documents)" >&2; exit 1; }
real_docs_prepare || exit 1
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

BIG="$DOCS/manuals-20000.pdf"
BIG_PAGES="$(qpdf --show-npages "$BIG")"

# Milliseconds a command takes (its output discarded).
wall() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "fehlgeschlagen: $*" >&2; echo -1; return; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
BEFORE="${FOLVANE_BENCH_BEFORE:-}"
# The milliseconds our benchmark program reports (-1 when it failed).
# (Log lines on standard output are passed over.)
ours() { "$BENCH" "$@" 2>/dev/null | awk -v op="$1" '$1 == op {print $2}' | grep . || echo -1; }
before() {
  [[ -z "$BEFORE" ]] && echo 0 && return
  "$BEFORE" "$@" 2>/dev/null | awk -v op="$1" '$1 == op {print $2}' | grep . || echo -1
}

declare -A T
add() { T[$1]+="$2 "; }
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for ((r = 1; r <= ROUNDS; r++)); do
  echo "Runde $r von $ROUNDS" >&2
  if [[ -z "$ONLY" ]]; then
  add qpdf_rewrite "$(wall qpdf "$SOURCE2E" "$WORK/q.pdf")"
  add rotate "$(ours rotate "$SOURCE2E" 610)"
  add before_rotate "$(before rotate "$SOURCE2E" 610)"
  add save "$(ours rotate_save "$SOURCE2E" 610)"
  add before_save "$(before rotate_save "$SOURCE2E" 610)"
  add redact "$(ours redact "$SOURCE2E" 610)"
  add before_redact "$(before redact "$SOURCE2E" 610)"
  add mutool_redact "$(wall mutool run "$ROOT/bench/mutool_redact.js" "$SOURCE2E" "$WORK/m.pdf" area 610)"
  add redact_search "$(ours redact_search "$SOURCE2E" nfss)"
  add before_redact_search "$(before redact_search "$SOURCE2E" nfss)"
  add mutool_redact_search "$(wall mutool run "$ROOT/bench/mutool_redact.js" "$SOURCE2E" "$WORK/m.pdf" search nfss)"
  fi
  for doc in "$SOURCE2E" "$BIG"; do
    key="$(basename "$doc" .pdf)"
    last="$(qpdf --show-npages "$doc")"
    add "open_first_$key" "$(ours open_first "$doc")"
    add before_"open_first_$key" "$(before open_first "$doc")"
    add "mutool_first_$key" "$(wall mutool draw -q -o "$WORK/p.png" -w 800 "$doc" 1)"
    add "open_last_$key" "$(ours open_last "$doc")"
    add before_"open_last_$key" "$(before open_last "$doc")"
    add "mutool_last_$key" "$(wall mutool draw -q -o "$WORK/p.png" -w 800 "$doc" "$last")"
  done
done

q=$(median "${T[qpdf_rewrite]:-0}")
goal=$((q / 2 > 2000 ? q / 2 : 2000))
row() { printf '%-34s %10s ms %10s ms   %-26s %10s ms   %6s   %s\n' "$1" "$2" "$7" "$3" "$4" "$5" "$6"; }
b() { median "${T[before_$1]}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }
echo
echo "source2e.pdf: 1,221 Seiten; $(basename "$BIG"): $BIG_PAGES Seiten; Mediane aus $ROUNDS Runden"
row "Folvane" "" "Vergleich" "" "Faktor" "Ziel" "vorher"
if [[ -z "$ONLY" ]]; then
a=$(median "${T[rotate]}"); row "rotate_page (1 Seite)" "$a" "qpdf in.pdf out.pdf" "$q" "$(ratio "$a" "$q")" "<= $goal ms" "$(b rotate)"
a=$(median "${T[redact]}"); m=$(median "${T[mutool_redact]}")
row "apply_redactions (1 Bereich)" "$a" "mutool run (redact+save)" "$m" "$(ratio "$a" "$m")" "<= $goal ms" "$(b redact)"
a=$(median "${T[redact_search]}"); m=$(median "${T[mutool_redact_search]}")
row "redact_by_search nfss" "$a" "mutool run (search+redact)" "$m" "$(ratio "$a" "$m")" "<= 10000 ms" "$(b redact_search)"
a=$(median "${T[save]}"); row "save_document nach Drehung" "$a" "qpdf in.pdf out.pdf" "$q" "$(ratio "$a" "$q")" "" "$(b save)"
fi
for doc in "$SOURCE2E" "$BIG"; do
  key="$(basename "$doc" .pdf)"
  a=$(median "${T[open_first_$key]}"); m=$(median "${T[mutool_first_$key]}")
  row "open+erste Seite $key" "$a" "mutool draw -w 800 1" "$m" "$(ratio "$a" "$m")" "<= 1.5x" "$(b "open_first_$key")"
  a=$(median "${T[open_last_$key]}"); m=$(median "${T[mutool_last_$key]}")
  row "open+letzte Seite $key" "$a" "mutool draw -w 800 N" "$m" "$(ratio "$a" "$m")" "<= 1.5x" "$(b "open_last_$key")"
done
