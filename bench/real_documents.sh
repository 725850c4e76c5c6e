#!/usr/bin/env bash
# What a user does to a real document, from a fresh process, beside the peer
# tool doing the same work in the same run: ours and the peer's are taken in
# turn in every round (the machine is shared, so only figures taken side by
# side compare), each a process of its own timed from start to exit.
#
#   bench/real_documents.sh [ROUNDS] [edits|open|search]   (default 3, all)
#
# Every figure is the median of ROUNDS, with the process's peak resident
# memory (median) and the machine's load (the one-minute load average of
# /proc/loadavg, lowest and highest seen before the figure's runs).
#
# With FOLVANE_BENCH_BEFORE naming a folder that holds bench_real_documents
# and bench_real_tasks of an earlier build (made from these benchmark
# sources), our figures are also taken with those in the same rounds and
# printed beside ("vorher").
#
# Figures (bench_real_documents / bench_real_tasks, peer) and goals:
#   edits   on source2e.pdf (1,221 pages), opened and edited at once, saved:
#           rotate page 611            beside qpdf --rotate        <= 1x
#           one area on page 610       beside mutool run (redact)  <= 1.5x
#           redact_by_search "nfss"    beside mutool run (search)  <= 1.5x
#   open    open and the image of the asked page (800 px): the first, the
#           middle and the last page of source2e.pdf, MANUALS_2000 (2,000
#           pages of different manuals), MANUALS_20000 and MIXED_20000
#           (bench/lib/real_docs.sh)
#                                      beside mutool draw          <= 1.5x
#           each with the floor below it: PDFium alone doing the same
#           (bench_pdfium_alone: the library, the file mapped, the page
#           drawn, nothing of the program), beside the same mutool runs. A
#           row whose floor is over the goal is bound by PDFium's own work.
#   search  search_folder of "font" in a folder with one long manual
#           (source3.pdf, 1,611 pages), one with hyperref.pdf (516 pages),
#           and one with the first 60 PDF files under /usr/share/doc:
#           beside search_file_detail of each file in turn (one process,
#           <= 1.2x) and pdftotext | grep -c of each file (<= 1x); and the
#           page images of source2e.pdf asked for while the search runs
#           (median and slowest).
set -euo pipefail
export LC_ALL=C
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROUNDS="${1:-3}"
ONLY="${2:-}"
case "$ONLY" in "" | edits | open | search) ;; *)
  echo "unbekannt: $ONLY (edits, open, search)" >&2
  exit 2
  ;;
esac
BIN="${FOLVANE_BENCH_BIN:-$ROOT/build/bench}"
BEFORE="${FOLVANE_BENCH_BEFORE:-}"
source "$ROOT/bench/lib/real_docs.sh"

for b in bench_real_documents bench_real_tasks bench_pdfium_alone; do
  [[ -x "$BIN/$b" ]] || { echo "fehlt: $BIN/$b (cmake --build build --target $b)" >&2; exit 1; }
done
command -v mutool >/dev/null || { echo "fehlt: mutool (mupdf-tools)" >&2; exit 1; }
command -v pdftotext >/dev/null || { echo "fehlt: pdftotext (poppler-utils)" >&2; exit 1; }
real_docs_prepare || exit 1
[[ -z "$ONLY" || "$ONLY" == open ]] && { real_docs_prepare_mixed || exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Runs a command as a process of its own; records its milliseconds, its peak
# resident memory (kB) and the load before it under KEY (-1 when it failed).
declare -A MS KB LOAD
run() {
  local key="$1"
  shift
  local load start end
  load="$(cut -d' ' -f1 /proc/loadavg)"
  start=$(date +%s%N)
  if /usr/bin/time -f '%M' -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err"; then
    end=$(date +%s%N)
    MS[$key]+="$(((end - start) / 1000000)) "
    KB[$key]+="$(tail -1 "$WORK/time") "
  else
    echo "fehlgeschlagen: $* ($(tail -1 "$WORK/err"))" >&2
    MS[$key]+="-1 "
    KB[$key]+="-1 "
  fi
  LOAD[$key]+="$load "
}
# Ours, and with FOLVANE_BENCH_BEFORE the earlier build's, under KEY and
# before_KEY.
ours() {
  local key="$1" program="$2"
  shift 2
  run "$key" "$BIN/$program" "$@"
  [[ -z "$BEFORE" ]] || run "before_$key" "$BEFORE/$program" "$@"
}
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
range() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

S2E="$SOURCE2E"
S2E_PAGES="$(real_docs_pages "$S2E")"
# The pages opened: the first, the middle and the last of each document.
OPEN_ROWS=("$S2E 1" "$S2E 611" "$S2E $S2E_PAGES" "$MANUALS_2000 1" "$MANUALS_2000 1000"
  "$MANUALS_2000 2000" "$MANUALS_20000 1" "$MANUALS_20000 10000" "$MANUALS_20000 20000"
  "$MIXED_20000 1" "$MIXED_20000 10000" "$MIXED_20000 20000")
SOURCE3=/usr/share/doc/texlive-doc/latex/l3kernel/source3.pdf
HYPERREF=/usr/share/doc/texlive-doc/latex/hyperref/hyperref.pdf
if [[ -z "$ONLY" || "$ONLY" == search ]]; then
  mkdir -p "$WORK/one" "$WORK/hyperref" "$WORK/sixty"
  cp "$SOURCE3" "$WORK/one/"
  cp "$HYPERREF" "$WORK/hyperref/"
  # Copies (a folder search passes symbolic links over), with distinct names.
  i=0
  while IFS= read -r f; do
    i=$((i + 1))
    cp "$f" "$WORK/sixty/$(printf %02d "$i")-$(basename "$f")"
  done < <(find /usr/share/doc -name '*.pdf' -type f | sort | head -60)
fi
WORD=font
# The peer of a folder search: pdftotext | grep -c over every file.
pdftotext_grep() {
  local f
  for f in "$1"/*.pdf; do pdftotext -q "$f" - | grep -ci "$WORD" || true; done
}
export -f pdftotext_grep
export WORD

for ((r = 1; r <= ROUNDS; r++)); do
  echo "Runde $r von $ROUNDS" >&2
  if [[ -z "$ONLY" || "$ONLY" == edits ]]; then
    run qpdf_rotate qpdf --rotate=+90:611 "$S2E" "$WORK/q.pdf"
    ours rotate bench_real_documents rotate "$S2E" 611 "$WORK/o.pdf"
    run mutool_redact mutool run "$ROOT/bench/mutool_redact.js" "$S2E" "$WORK/m.pdf" area 609
    ours redact bench_real_documents redact "$S2E" 610 "$WORK/o.pdf"
    run mutool_redact_search mutool run "$ROOT/bench/mutool_redact.js" "$S2E" "$WORK/m.pdf" search nfss
    ours redact_search bench_real_documents redact_search "$S2E" nfss "$WORK/o.pdf"
  fi
  if [[ -z "$ONLY" || "$ONLY" == open ]]; then
    for spec in "${OPEN_ROWS[@]}"; do
      read -r doc page <<<"$spec"
      key="open_$(basename "$doc" .pdf)_$page"
      run "mutool_$key" mutool draw -q -o "$WORK/p.png" -w 800 "$doc" "$page"
      ours "$key" bench_real_documents open_page "$doc" "$page"
      run "pdfium_$key" "$BIN/bench_pdfium_alone" "$doc" "$page"
    done
  fi
  if [[ -z "$ONLY" || "$ONLY" == search ]]; then
    for folder in one hyperref sixty; do
      run "grep_$folder" bash -c "pdftotext_grep '$WORK/$folder'"
      ours "files_$folder" bench_real_tasks search_files "$WORD" "$WORK/$folder"/*.pdf
      ours "folder_$folder" bench_real_tasks search_folder "$WORK/$folder" "$WORD"
    done
    # The open document while a folder is searched.
    run renders "$BIN/bench_real_tasks" search_folder "$WORK/one" "$WORD" "$S2E"
    echo "$(grep -o 'median=.*' "$WORK/out")" >>"$WORK/renders"
    if [[ -n "$BEFORE" ]]; then
      run before_renders "$BEFORE/bench_real_tasks" search_folder "$WORK/one" "$WORD" "$S2E"
      echo "vorher: $(grep -o 'median=.*' "$WORK/out")" >>"$WORK/renders"
    fi
  fi
done

row() { printf '%-30s %9s %7s   %-28s %9s %7s   %6s %6s   %-9s %s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a >= 0) printf "%.2fx", a / b; else print "-" }'; }
mb() { awk -v k="$1" 'BEGIN { if (k > 0) printf "%.0f", k / 1024; else print "-" }'; }
before() { [[ -z "$BEFORE" ]] && return; echo "$(median "${MS[before_$1]}") ms"; }
figure() {
  local label="$1" key="$2" peer_label="$3" peer="$4" goal="$5"
  local a m
  a=$(median "${MS[$key]}")
  m=$(median "${MS[$peer]}")
  row "$label" "$a ms" "$(mb "$(median "${KB[$key]}")") MB" "$peer_label" "$m ms" \
    "$(mb "$(median "${KB[$peer]}")") MB" "$(ratio "$a" "$m")" "$goal" \
    "$(range "${LOAD[$key]} ${LOAD[$peer]}")" "$(before "$key")"
}
echo
echo "Mediane aus $ROUNDS Runden; Zeit und Spitzenspeicher je Prozess; Last: loadavg (1 min) vor den Läufen"
row "Folvane" "" "" "Vergleich" "" "" "Faktor" "Ziel" "Last" "vorher"
if [[ -z "$ONLY" || "$ONLY" == edits ]]; then
  figure "Drehen S. 611 + Speichern" rotate "qpdf --rotate" qpdf_rotate "<= 1x"
  figure "1 Bereich S. 610 + Speichern" redact "mutool run (redact+save)" mutool_redact "<= 1.5x"
  figure "redact_by_search nfss + Sp." redact_search "mutool run (search+save)" mutool_redact_search "<= 1.5x"
fi
if [[ -z "$ONLY" || "$ONLY" == open ]]; then
  for spec in "${OPEN_ROWS[@]}"; do
    read -r doc page <<<"$spec"
    key="open_$(basename "$doc" .pdf)_$page"
    figure "$(basename "$doc" .pdf) S. $page" "$key" "mutool draw -w 800" "mutool_$key" "<= 1.5x"
    figure "  PDFium allein" "pdfium_$key" "mutool draw -w 800" "mutool_$key" ""
  done
fi
if [[ -z "$ONLY" || "$ONLY" == search ]]; then
  for folder in one hyperref sixty; do
    case $folder in
      one) name="source3.pdf (1 Datei)" ;;
      hyperref) name="hyperref.pdf (1 Datei)" ;;
      sixty) name="60 Dateien" ;;
    esac
    figure "search_folder $name" "folder_$folder" "search_file_detail je Datei" "files_$folder" "<= 1.2x"
    figure "search_folder $name" "folder_$folder" "pdftotext | grep -c" "grep_$folder" "<= 1x"
  done
  echo
  echo "Seitenbilder von source2e.pdf während der Suche in source3.pdf (je Runde):"
  cat "$WORK/renders" 2>/dev/null || true
fi
