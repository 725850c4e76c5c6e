#!/usr/bin/env bash
# Starts the real program on a virtual display (run inside xvfb-run and
# dbus-run-session) and checks the window, the page, the single instance and
# the roads by which files reach the page.
# Usage: smoke_test.sh FOLVANE CSP_PROBE SCREENSHOT_TOOL WINDOW_TOOL KEYS_TOOL
#                      DROP_TOOL ARTIFACT_DIR
set -uo pipefail
PROGRAM="$1"
PROBE="$2"
SHOT="$3"
WINDOW="$4"
KEYS="$5"
DROP="$6"
ARTIFACTS="$7"
APP_ID="de.folvane.Folvane"

# WebKit's sandbox cannot run as root; only the test switches it off.
if [[ $(id -u) -eq 0 ]]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_COLOR=1
export FOLVANE_LOG="info,folvane_desktop=debug"

WORK="$(mktemp -d)"
export TMPDIR="$WORK/tmp" HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR" "$HOME" "$ARTIFACTS"
FIRST_PID=""
cleanup() {
  [[ -n "$FIRST_PID" ]] && kill "$FIRST_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A one-page document, repaired into a valid file by qpdf.
make_pdf() {
  printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R/Size 5>>\n%%%%EOF\n' >"$WORK/raw.pdf"
  qpdf "$WORK/raw.pdf" "$1" 2>/dev/null
  [[ -s "$1" ]] || fail "could not make $1"
}

# --- The page policy in a real web view -----------------------------------
probe="$("$PROBE" 2>"$WORK/probe.err")"
echo "policy probe: $probe"
for expect in '"inline":"blocked"' '"self":"ran"' '"eval":"blocked"' \
  '"handler":"blocked"' '"dataImg":"loaded"' '"remoteImg":"error"' \
  '"style":"17px"' '"bridge":"object"' '"missing":"failed"' \
  '"version":"0.4.5"' '"error":"string:Kein Dokument geöffnet"' \
  '"early":"/early.pdf"' '"drop":"/d.pdf"' '"frozen":true' \
  'script-src-elem' 'img-src http://127.0.0.1:9/x.png'; do
  [[ "$probe" == *"$expect"* ]] || fail "policy probe lacks $expect"
done

# --- First launch with a start argument -----------------------------------
file_dialogs_start_in_working_folder
mkdir -p "$WORK/docs"
make_pdf "$WORK/docs/Report.PDF"
cd "$WORK/docs" || exit 1
"$PROGRAM" Report.PDF >"$WORK/first.out" 2>"$WORK/first.err" &
FIRST_PID=$!
cd "$WORK" || exit 1
wait_for "$WORK/first.out" "Befehl aufgerufen: get_version" ||
  fail "the page did not call get_version"
# The start argument reaches the page after the set-up step, made absolute
# against the folder of the launch (the recent-files list opens it from
# anywhere later).
wait_for "$WORK/first.out" "Ereignis an die Seite: open-file \"$WORK/docs/Report.PDF\"" ||
  fail "no open-file with the absolute path of the start argument"
wait_for "$WORK/first.out" "Befehl aufgerufen: open_document" ||
  echo "note: the page did not open the start file"
wait_title "Folvane – Seite 1/1" || fail "the start file is not shown: $title"

# --- The native dialogs, driven by keys as a user would ------------------
# Each key goes to the window on top; each step waits until the window it
# types into is there and the one before it is gone.
make_pdf2() {
  printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\n4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R/Size 5>>\n%%%%EOF\n' >"$WORK/raw2.pdf"
  qpdf "$WORK/raw2.pdf" "$1" 2>/dev/null
}
make_pdf2 "$WORK/docs/two.pdf"
"$KEYS" key:ctrl+o
if wait_for "$WORK/first.out" "Dialog geöffnet: open"; then
  wait_window "Öffnen" || fail "the open dialog is not on screen"
  type_path "Öffnen" "$WORK/first.out" "Dialog beantwortet: \"$WORK/docs/two.pdf\"" \
    key:ctrl+l key:ctrl+a "type:$WORK/docs/two.pdf" key:Return ||
    fail "the open dialog did not answer the typed path"
  wait_no_window "Öffnen" || fail "the open dialog stayed on screen"
  # The window's title follows the page's: the open document's page.
  wait_title "Folvane – Seite 1/2" || fail "window title: $title"
else
  fail "Ctrl+O showed no open dialog"
fi
"$KEYS" key:ctrl+shift+s
if wait_for "$WORK/first.out" "Dialog geöffnet: save"; then
  wait_window "Speichern" || fail "the save dialog is not on screen"
  type_path "Speichern" "$WORK/first.out" "Dialog beantwortet: \"$WORK/docs/saved.pdf\"" \
    key:ctrl+a "type:$WORK/docs/saved.pdf" key:Return ||
    fail "the save dialog did not answer the typed path"
  wait_no_window "Speichern" || fail "the save dialog stayed on screen"
  deadline=$((SECONDS + LIMIT))
  until [[ -s "$WORK/docs/saved.pdf" ]] || ((SECONDS >= deadline)); do sleep 0.2; done
  check="$(qpdf --check "$WORK/docs/saved.pdf" 2>&1)" ||
    fail "the document saved through the dialog is not sound: $check"
else
  fail "Ctrl+Shift+S showed no save dialog"
fi
"$KEYS" key:Delete
if wait_for "$WORK/first.out" "Dialog geöffnet: confirm"; then
  wait_window "Seite löschen" || fail "the confirmation is not on screen"
  "$SHOT" "$ARTIFACTS/folvane_confirm.png" >/dev/null || true
  "$KEYS" key:Escape
  wait_for "$WORK/first.out" "Dialog beantwortet: false" ||
    fail "the confirmation did not answer false on Escape"
  wait_no_window "Seite löschen" || fail "the confirmation stayed on screen"
else
  fail "Delete showed no confirmation"
fi

# --- F10 and Alt reach the page's menu bar through the window ------------
# F10 opens "Datei" at "Öffnen"; Alt alone puts the focus on "Datei", whose
# menu ↓ opens. Enter on "Öffnen" shows the open dialog either way.
opened="$(count "$WORK/first.out" "Dialog geöffnet: open")"
"$KEYS" key:F10 key:Return
if wait_count "$WORK/first.out" "Dialog geöffnet: open" $((opened + 1)); then
  wait_window "Öffnen" || fail "the open dialog of F10 is not on screen"
  "$KEYS" key:Escape
  wait_count "$WORK/first.out" "Dialog beantwortet: null" 1 ||
    fail "the open dialog of F10 did not close on Escape"
  wait_no_window "Öffnen" || fail "the open dialog of F10 stayed on screen"
else
  fail "F10 did not reach the menu bar"
fi
"$KEYS" key:Alt_L key:Down key:Return
if wait_count "$WORK/first.out" "Dialog geöffnet: open" $((opened + 2)); then
  wait_window "Öffnen" || fail "the open dialog of Alt is not on screen"
  "$KEYS" key:Escape
  wait_count "$WORK/first.out" "Dialog beantwortet: null" 2 ||
    fail "the open dialog of Alt did not close on Escape"
  wait_no_window "Öffnen" || fail "the open dialog of Alt stayed on screen"
else
  fail "Alt did not reach the menu bar"
fi

# --- Files dropped onto the window from outside ---------------------------
cp "$WORK/docs/two.pdf" "$WORK/docs/dropped ä.pdf"
"$DROP" Folvane "$WORK/docs/dropped ä.pdf" "$WORK/docs/picture.png" ||
  fail "the window did not take the drop"
wait_for "$WORK/first.out" \
  "Dateien abgelegt: [\"$WORK/docs/dropped ä.pdf\",\"$WORK/docs/picture.png\"]" ||
  fail "dropped files did not reach the page"

# --- No browser menu: a right click shows no WebKit context menu ----------
# (its "Reload" would throw away every tab and unsaved change)
# On the empty middle of the tool bar, where the page brings no menu of its
# own (over a page it shows its own and WebKit asks for nothing). A menu
# WebKit showed would be on screen before the program takes the next
# request: the Touch Bar action sent after the click.
"$KEYS" move:760,24 click:right
wait_for "$WORK/first.out" "Kontextmenü des Web-Inhalts unterdrückt" ||
  fail "the right click did not reach the web view"
zooms="$(count "$WORK/first.out" "Ereignis an die Seite: touchbar-zoom-in")"
gapplication action "$APP_ID" touchbar-button 4 || fail "action failed"
wait_count "$WORK/first.out" "Ereignis an die Seite: touchbar-zoom-in" $((zooms + 1)) ||
  fail "touchbar-zoom-in not sent"
menus="$("$WINDOW" menus -)"
[[ "$menus" == 0 ]] || fail "a context menu appeared on right click ($menus menus)"
"$KEYS" key:Escape

# --- Screenshot of the window ---------------------------------------------
extent="$("$SHOT" "$ARTIFACTS/folvane_window.png")" || fail "screenshot failed"
# The window opens at 1280 x 800 (the root window around it is black).
[[ "$extent" == "extent 1280 800" ]] || fail "window size: $extent"
# ... and tells the window manager it cannot be made smaller than 800 x 600.
hints="$("$WINDOW" hints Folvane)"
[[ "$hints" == "min 800 600" ]] || fail "window minimum: $hints"
[[ $(stat -c %s "$ARTIFACTS/folvane_window.png" 2>/dev/null || echo 0) -gt 5000 ]] ||
  fail "screenshot is empty"

# --- Second launch with --merge -------------------------------------------
# (After the keyboard's part: the merge dialog it opens holds the keys.)
mkdir -p "$WORK/elsewhere"
(cd "$WORK/elsewhere" && timeout "$LIMIT" "$PROGRAM" --merge a.pdf b.PDF notes.txt \
  >"$WORK/second.out" 2>&1)
rc=$?
[[ $rc -eq 0 ]] || fail "second launch ended with $rc"
grep -qF "Folvane läuft bereits" "$WORK/second.out" ||
  fail "the second launch did not hand over"
wait_for "$WORK/first.out" "Ereignis an die Seite: merge-files-ready" ||
  fail "no merge-files-ready"
queue="$TMPDIR/folvane_merge_queue.txt"
expected_queue="$(printf '%s\n%s' "$WORK/elsewhere/a.pdf" "$WORK/elsewhere/b.PDF")"
# The page may take the queue at any moment, so its mode and text are read
# once each and judged only when both reads found the file.
if mode="$(stat -c %a "$queue" 2>/dev/null)" &&
  held="$(cat "$queue" 2>/dev/null)"; then
  [[ "$held" == "$expected_queue" ]] || fail "queue holds: $held"
  [[ "$mode" == 600 ]] || fail "queue is not private"
else
  grep -qF "Befehl aufgerufen: get_pending_merge_files" "$WORK/first.out" ||
    fail "queue file missing and never read"
fi

# --- Second launch with a relative path -----------------------------------
(cd "$WORK/elsewhere" && timeout "$LIMIT" "$PROGRAM" x.pdf >/dev/null 2>&1) ||
  fail "second launch with a path did not end with 0"
wait_for "$WORK/first.out" \
  "Ereignis an die Seite: open-file \"$WORK/elsewhere/x.pdf\"" ||
  fail "relative path of a second launch not resolved against its folder"
[[ $(count "$WORK/first.out" "merge-files-ready") -eq 1 ]] ||
  fail "merge-files-ready not sent exactly once"

# --- The desktop opens files in the running program -----------------------
gapplication launch "$APP_ID" "$WORK/docs/one.pdf" "$WORK/docs/two.PDF" \
  "$WORK/docs/three.txt" || fail "gapplication launch failed"
wait_for "$WORK/first.out" "open-file \"$WORK/docs/two.PDF\"" ||
  fail "system open request did not reach the page"
wait_for "$WORK/first.out" "open-file \"$WORK/docs/one.pdf\"" ||
  fail "first of two opened files missing"

# --- The Touch Bar button handler, reached through the program's action ---
# Its event comes after the whole open request above was handled: the text
# file was left out by then, or not at all.
zooms="$(count "$WORK/first.out" "Ereignis an die Seite: touchbar-zoom-in")"
gapplication action "$APP_ID" touchbar-button 4 || fail "action failed"
gapplication action "$APP_ID" touchbar-button 9 || fail "action failed"
wait_count "$WORK/first.out" "Ereignis an die Seite: touchbar-zoom-in" $((zooms + 1)) ||
  fail "touchbar-zoom-in not sent"
[[ $(count "$WORK/first.out" "three.txt") -eq 0 ]] ||
  fail "a text file was handed to the page"

# --- Closing the window goes through the page and ends the program -------
"$WINDOW" close Folvane ||
  fail "no window to close"
deadline=$((SECONDS + LIMIT))
while kill -0 "$FIRST_PID" 2>/dev/null && ((SECONDS < deadline)); do
  sleep 0.2
done
if kill -0 "$FIRST_PID" 2>/dev/null; then
  fail "closing the window did not end the program"
  kill "$FIRST_PID"
fi
wait "$FIRST_PID"
rc=$?
FIRST_PID=""
[[ $rc -eq 0 ]] || fail "the program ended with $rc after closing"
grep -qF "Fenster schließen: nichts Ungespeichertes" "$WORK/first.out" ||
  fail "the window closed without asking the page"

# (Closing with unsaved changes: close_test.sh.)

# --- PDFium missing from the resource folder ------------------------------
mkdir -p "$WORK/nopdfium"
cp "$PROGRAM" "$WORK/nopdfium/folvane"
(cd "$WORK/nopdfium" && exec ./folvane >"$WORK/nopdfium.out" 2>"$WORK/nopdfium.err") &
NOPDF_PID=$!
if wait_for "$WORK/nopdfium.err" "PDFium-Bibliothek nicht gefunden"; then
  head -c 200 "$WORK/nopdfium.err" | head -n 1 |
    grep -qF "PDFium-Bibliothek nicht gefunden (gesucht in: $WORK/nopdfium)." ||
    fail "PDFium message: $(head -n 1 "$WORK/nopdfium.err")"
  grep -qF "Bitte pdfium.dll (Windows), libpdfium.so (Linux) oder libpdfium.dylib (macOS) ins Programmverzeichnis kopieren." \
    "$WORK/nopdfium.err" || fail "PDFium message lacks the advice"
  # The same message stands in a dialog; take its picture, then close it.
  wait_window Folvane && "$SHOT" "$ARTIFACTS/folvane_pdfium_missing.png" || true
else
  fail "no PDFium message"
fi
kill "$NOPDF_PID" 2>/dev/null
wait "$NOPDF_PID" 2>/dev/null

if ((failures > 0)); then
  echo "--- program output"
  tail -n 60 "$WORK/first.out"
  echo "--- program errors"
  tail -n 40 "$WORK/first.err"
  exit 1
fi
echo "shell smoke test passed"
