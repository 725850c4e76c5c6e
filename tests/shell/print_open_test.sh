#!/usr/bin/env bash
# Prints from the real program as a user does (Ctrl+P, the page's print
# dialog, a range) with print settings that write to a file, and opens
# several files the way a file manager's "Open with" does.
# Run inside xvfb-run and dbus-run-session.
# Usage: print_open_test.sh FOLVANE KEYS_TOOL WINDOW_TOOL
set -uo pipefail
PROGRAM="$1"
KEYS="$2"
WINDOW="$3"
APP_ID="de.folvane.Folvane"

if [[ $(id -u) -eq 0 ]]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_COLOR=1
export FOLVANE_LOG="info,folvane_desktop=debug"
# No print dialog: the last print settings are used as they are.
export FOLVANE_PRINT_WITHOUT_DIALOG=1

WORK="$(mktemp -d)"
export TMPDIR="$WORK/tmp" HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR" "$HOME" "$XDG_CONFIG_HOME/folvane" "$WORK/docs" \
  "$XDG_CONFIG_HOME/gtk-3.0"
# The machine has no printing system to wait for: GTK offers its file printer
# only.
printf '[Settings]\ngtk-print-backends=file\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
PID=""
cleanup() {
  [[ -n "$PID" ]] && kill "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# print_to URI: the settings the print dialog would have kept.
print_to() {
  printf '[Print Settings]\nprinter=Print to File\noutput-uri=%s\noutput-file-format=pdf\n' \
    "$1" >"$XDG_CONFIG_HOME/folvane/print-settings.ini"
}

# A document whose pages are filled with red, green and blue, written with
# an object stream and a cross-reference stream, as most producers do.
make_pdf() {
  local objs="" n
  objs+='1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n'
  objs+='2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3/MediaBox[0 0 500 700]>>endobj\n'
  for n in 0 1 2; do
    objs+="$((3 + n)) 0 obj<</Type/Page/Parent 2 0 R/Contents $((6 + n)) 0 R>>endobj\n"
  done
  local colours=("1 0 0" "0 1 0" "0 0 1")
  for n in 0 1 2; do
    local body="${colours[n]} rg 0 0 500 700 re f"
    objs+="$((6 + n)) 0 obj<</Length ${#body}>>stream\n$body\nendstream endobj\n"
  done
  printf "%%PDF-1.5\n$objs"'trailer<</Root 1 0 R>>\n%%%%EOF\n' >"$WORK/raw.pdf"
  qpdf --object-streams=generate "$WORK/raw.pdf" "$1" 2>/dev/null
  [[ -s "$1" ]] || fail "could not make $1"
}

# colour_of FILE PAGE: the colour at the upper middle of a printed page,
# as r,g,b rounded to 0 or 1.
colour_of() {
  pdftoppm -r 10 -f "$2" -l "$2" -x 40 -y 30 -W 1 -H 1 "$1" 2>/dev/null |
    tail -c 3 | od -An -tu1 |
    awk '{ printf "%d,%d,%d", ($1 > 127), ($2 > 127), ($3 > 127) }'
}

# pages_of FILE: "N colour colour ..." of a printed file.
pages_of() {
  local n
  n="$(pdfinfo "$1" 2>/dev/null | awk '/^Pages:/ { print $2 }')"
  local out="$n"
  for ((p = 1; p <= ${n:-0}; p++)); do out+=" $(colour_of "$1" "$p")"; done
  echo "$out"
}

make_pdf "$WORK/docs/farben.pdf"
"$PROGRAM" "$WORK/docs/farben.pdf" >"$WORK/out" 2>"$WORK/err" &
PID=$!
wait_for "$WORK/out" "Befehl aufgerufen: get_page_links" ||
  fail "the document did not open"
wait_title "Folvane – Seite 1/3" || fail "the document is not shown: $title"

# print_with KEYS...: Ctrl+P, then the keys in the page's print dialog (it
# takes them as soon as it opens, in the order typed); waits for the job to
# end.
print_with() {
  local before
  before=$(count "$WORK/out" "Drucken beendet")
  "$KEYS" key:ctrl+p "$@"
  wait_count "$WORK/out" "Drucken beendet" $((before + 1)) ||
    fail "the print job did not end ($*)"
}

# --- A range: pages 1 and 3 --------------------------------------------------
print_to "file://$WORK/range.pdf"
print_with key:Down key:Down type:1,3 key:Return
[[ "$(pages_of "$WORK/range.pdf")" == "2 1,0,0 0,0,1" ]] ||
  fail "range 1,3 printed: $(pages_of "$WORK/range.pdf")"
# Pages are pictures fine enough for paper, also in a PDF file (which reports
# a resolution of 72).
ppi="$(pdfimages -list "$WORK/range.pdf" 2>/dev/null | awk 'NR > 2 { print $13 }' | sort -n | head -n 1)"
((${ppi:-0} >= 299)) || fail "printed at ${ppi:-no} ppi"

# --- The current page, after turning to page 2 -------------------------------
print_to "file://$WORK/current.pdf"
"$KEYS" key:Next
wait_title "Folvane – Seite 2/3" || fail "Page Down did not turn to page 2: $title"
print_with key:Down key:Return
[[ "$(pages_of "$WORK/current.pdf")" == "1 0,1,0" ]] ||
  fail "current page printed: $(pages_of "$WORK/current.pdf")"

# --- All pages, in their order -------------------------------------------
print_to "file://$WORK/all.pdf"
print_with key:Return
[[ "$(pages_of "$WORK/all.pdf")" == "3 1,0,0 0,1,0 0,0,1" ]] ||
  fail "all pages printed: $(pages_of "$WORK/all.pdf")"
grep -qF "Drucken beendet: gedruckt" "$WORK/out" || fail "no success reported"

# --- A file that cannot be written: the page is told, in German -----------
print_to "file://$WORK/fehlt/nirgends.pdf"
print_with key:Return
grep -qF "Drucken beendet: Drucken fehlgeschlagen: " "$WORK/out" ||
  fail "a failed print was not reported as failed"
[[ -e "$WORK/fehlt/nirgends.pdf" ]] && fail "a file appeared where none can be"
grep -q "CRITICAL" "$WORK/err" && fail "GLib criticals: $(grep CRITICAL "$WORK/err" | head -n 3)"

# --- "Open with" on several files: each one opens ---------------------------
for name in eins zwei drei; do cp "$WORK/docs/farben.pdf" "$WORK/docs/$name.pdf"; done
printf 'kein PDF' >"$WORK/docs/kaputt.pdf"
shown_before=$(count "$WORK/out" "Befehl aufgerufen: update_jump_list")
opens_before=$(count "$WORK/out" "Befehl aufgerufen: open_document")
gapplication launch "$APP_ID" "$WORK/docs/eins.pdf" "$WORK/docs/kaputt.pdf" \
  "$WORK/docs/zwei.pdf" "$WORK/docs/drei.pdf" || fail "gapplication launch failed"
wait_count "$WORK/out" "Befehl aufgerufen: open_document" $((opens_before + 4)) ||
  fail "not every file was opened: $(($(count "$WORK/out" "Befehl aufgerufen: open_document") - opens_before)) of 4"
# Each document that opened was shown (and so entered the recent files):
# three, the broken one aside. The files open one after another, each shown
# before the next is asked for: once the last one is shown, every other one
# that was shown has said so.
shown_after_open() {
  awk -v n="$1" '/Befehl aufgerufen: open_document/ { opens++ }
    opens >= n && /Befehl aufgerufen: update_jump_list/ { shown++ }
    END { print shown + 0 }' "$WORK/out"
}
deadline=$((SECONDS + LIMIT))
until (($(shown_after_open $((opens_before + 4))) >= 1)) || ((SECONDS >= deadline)); do
  sleep 0.2
done
shown=$(($(count "$WORK/out" "Befehl aufgerufen: update_jump_list") - shown_before))
[[ $shown -eq 3 ]] || fail "documents shown: $shown, expected 3"

kill "$PID" 2>/dev/null
wait "$PID" 2>/dev/null
PID=""

# --- Through the system's print dialog, as a user prints -------------------
# It opens with the printer and file last chosen; Return prints.
unset FOLVANE_PRINT_WITHOUT_DIALOG
print_to "file://$WORK/dialog.pdf"
"$PROGRAM" "$WORK/docs/farben.pdf" >"$WORK/out2" 2>"$WORK/err2" &
PID=$!
wait_for "$WORK/out2" "Befehl aufgerufen: get_page_links" ||
  fail "the document did not open again"
wait_title "Folvane – Seite 1/3" || fail "the document is not shown again: $title"
"$KEYS" key:ctrl+p key:Down key:Down type:3,2 key:Return
if wait_window Print; then
  # Its "Print" button takes Return once the printers are listed, which
  # nothing outside the dialog can see: Return again while it is there.
  deadline=$((SECONDS + LIMIT))
  while ! grep -qF "Drucken beendet" "$WORK/out2" && ((SECONDS < deadline)); do
    "$WINDOW" title Print >/dev/null 2>&1 && "$KEYS" key:Return
    wait_for "$WORK/out2" "Drucken beendet" 10 && break
  done
  grep -qF "Drucken beendet" "$WORK/out2" || fail "the dialog's job did not end"
  [[ "$(pages_of "$WORK/dialog.pdf")" == "2 0,1,0 0,0,1" ]] ||
    fail "printed through the dialog: $(pages_of "$WORK/dialog.pdf")"
else
  fail "no print dialog"
fi
grep -q "CRITICAL" "$WORK/err2" && fail "GLib criticals: $(grep CRITICAL "$WORK/err2" | head -n 3)"
kill "$PID" 2>/dev/null
wait "$PID" 2>/dev/null
PID=""

if ((failures > 0)); then
  echo "--- program output"
  tail -n 60 "$WORK/out"
  tail -n 20 "$WORK/err"
  exit 1
fi
echo "print and open test passed"
