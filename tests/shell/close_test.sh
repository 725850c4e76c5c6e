#!/usr/bin/env bash
# Closing the real window (run inside xvfb-run and dbus-run-session), as a
# window manager's close button does: with nothing unsaved it closes at once;
# after an edit made with the keyboard alone it asks, on a machine with every
# core busy, and "Abbrechen" or Escape keep the window for good; a page that
# stopped answering leaves the decision to the user.
# Usage: close_test.sh FOLVANE WINDOW_TOOL KEYS_TOOL
set -uo pipefail
PROGRAM="$1"
WINDOW="$2"
KEYS="$3"

if [[ $(id -u) -eq 0 ]]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_COLOR=1
export FOLVANE_LOG="info,folvane_desktop=debug"

WORK="$(mktemp -d)"
export TMPDIR="$WORK/tmp" HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR" "$HOME"
PID=""
BUSY=()
stop_busy() {
  ((${#BUSY[@]})) && kill "${BUSY[@]}" 2>/dev/null
  BUSY=()
}
cleanup() {
  stop_busy
  [[ -n "$PID" ]] && kill -CONT "$PID" 2>/dev/null && kill "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# wait_gone SECONDS: until the program has ended; its exit code in $rc.
wait_gone() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if ! kill -0 "$PID" 2>/dev/null; then
      wait "$PID"
      rc=$?
      PID=""
      return 0
    fi
    sleep 0.2
  done
  return 1
}
start() {
  "$PROGRAM" "$@" >"$OUT" 2>&1 &
  PID=$!
}

printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\n4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R/Size 5>>\n%%%%EOF\n' >"$WORK/raw.pdf"
qpdf "$WORK/raw.pdf" "$WORK/doc.pdf" 2>/dev/null
[[ -s "$WORK/doc.pdf" ]] || fail "could not make the document"

# --- Nothing unsaved: the window closes at once, without a question -------
OUT="$WORK/plain.out"
start "$WORK/doc.pdf"
wait_for "$OUT" "Befehl aufgerufen: render_page" ||
  fail "the document did not open"
"$WINDOW" close Folvane || fail "no window to close"
if wait_gone "$LIMIT"; then
  [[ $rc -eq 0 ]] || fail "the program ended with $rc"
  grep -qF "nichts Ungespeichertes" "$OUT" ||
    fail "the window closed without asking the page"
  grep -qF "der Benutzer wird gefragt" "$OUT" &&
    fail "asked about unsaved changes where there were none"
else
  fail "closing an unchanged document did not end the program"
  kill "$PID"
  PID=""
fi

# --- A keyboard-only edit, every core busy --------------------------------
for _ in $(seq 1 "$(nproc)"); do
  (while :; do :; done) &
  BUSY+=($!)
done
OUT="$WORK/edit.out"
start "$WORK/doc.pdf"
wait_for "$OUT" "Befehl aufgerufen: render_page" ||
  fail "the document did not open"
# "R" turns the current page; the page takes keys once it shows the
# document, which a key pressed while it still opens may come before:
# pressed again until the turn is asked for.
deadline=$((SECONDS + LIMIT))
until grep -qF "Befehl aufgerufen: rotate_page" "$OUT" || ((SECONDS >= deadline)); do
  "$KEYS" key:r
  wait_for "$OUT" "Befehl aufgerufen: rotate_page" 15 && break
done
grep -qF "Befehl aufgerufen: rotate_page" "$OUT" ||
  fail "the key R did not turn the page"
# The page has taken the turn's answer once it asks for the page sizes
# after it: it marks the change, then lays out the turned pages anew.
asked_after_turn() {
  awk '/Befehl aufgerufen: rotate_page/ { turned = 1; next }
       turned && /Befehl aufgerufen: get_all_page_dimensions/ { found = 1 }
       END { exit !found }' "$OUT"
}
deadline=$((SECONDS + LIMIT))
until asked_after_turn; do
  if ((SECONDS >= deadline)); then
    fail "the page did not take the turn's answer"
    break
  fi
  sleep 0.2
done
question_shown() {
  wait_count "$OUT" "der Benutzer wird gefragt" "$1" &&
    wait_window "Ungespeicherte Änderungen"
}
# still_running: the program still answers after what was sent before: a
# request sent now (the Touch Bar action) is taken after that, so the
# program had its chance to end before it.
still_running() {
  local zooms
  zooms="$(count "$OUT" "Ereignis an die Seite: touchbar-zoom-in")"
  gapplication action de.folvane.Folvane touchbar-button 4 2>/dev/null &&
    wait_count "$OUT" "Ereignis an die Seite: touchbar-zoom-in" $((zooms + 1)) &&
    kill -0 "$PID" 2>/dev/null
}
"$WINDOW" close Folvane || fail "no window to close"
if question_shown 1; then
  "$KEYS" key:Escape
  wait_for "$OUT" "Fenster schließen: abgebrochen" ||
    fail "Escape did not answer the question"
  wait_no_window "Ungespeicherte Änderungen" ||
    fail "the question stayed on screen"
  still_running || fail "Escape closed the window"
else
  fail "closing after a keyboard edit did not ask"
fi
if [[ -n "$PID" ]]; then
  "$WINDOW" close Folvane || fail "no window to close"
  if question_shown 2; then
    "$KEYS" key:alt+a
    wait_count "$OUT" "Fenster schließen: abgebrochen" 2 ||
      fail "\"Abbrechen\" did not answer the question"
    wait_no_window "Ungespeicherte Änderungen" ||
      fail "the question stayed on screen"
    still_running || fail "\"Abbrechen\" closed the window"
  else
    fail "the second close request did not ask"
  fi
fi
if [[ -n "$PID" ]]; then
  # A second close request while the question shows asks nothing new: it
  # is taken before the key that answers the question, which ends the
  # program.
  "$WINDOW" close Folvane || fail "no window to close"
  if question_shown 3; then
    "$WINDOW" close Folvane
    "$KEYS" key:alt+f
    if wait_gone "$LIMIT"; then
      [[ $rc -eq 0 ]] || fail "the program ended with $rc"
    else
      fail "\"Fortfahren\" did not close the window"
    fi
    [[ $(count "$OUT" "der Benutzer wird gefragt") -eq 3 ]] ||
      fail "a close request during the question asked again"
  else
    fail "the third close request did not ask"
  fi
fi
stop_busy
if [[ -n "$PID" ]]; then
  kill "$PID"
  PID=""
fi

# --- A page that stopped answering: the user decides ----------------------
OUT="$WORK/stopped.out"
start
wait_for "$OUT" "Befehl aufgerufen: get_version" ||
  fail "the page did not start"
page_pids=()
for stat in /proc/[0-9]*/stat; do
  pid="${stat#/proc/}"
  pid="${pid%/stat}"
  read -r -a fields <"$stat" 2>/dev/null || continue
  [[ "${fields[3]}" == "$PID" ]] || continue
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q WebKitWebProcess &&
    page_pids+=("$pid")
done
if ((${#page_pids[@]})); then
  kill -STOP "${page_pids[@]}"
  # Close requests wait until the web view finds the page unresponsive or
  # the answer is long overdue; then one asks the user. The window stays
  # until then.
  asked=0
  deadline=$((SECONDS + LIMIT))
  while ((SECONDS < deadline)); do
    "$WINDOW" close Folvane
    if wait_for "$OUT" "der Benutzer wird gefragt" 1; then
      asked=1
      break
    fi
    kill -0 "$PID" 2>/dev/null || break
  done
  kill -0 "$PID" 2>/dev/null || fail "the window closed without an answer"
  if ((asked)) && wait_window "Ungespeicherte Änderungen"; then
    "$KEYS" key:alt+f
    wait_gone "$LIMIT" || fail "\"Fortfahren\" did not close a stopped page's window"
  else
    fail "a page that does not answer was never left to the user"
  fi
  kill -CONT "${page_pids[@]}" 2>/dev/null
else
  fail "no page process found"
fi
if [[ -n "$PID" ]]; then
  kill "$PID"
  PID=""
fi

if ((failures > 0)); then
  echo "--- program output"
  tail -n 60 "$WORK"/*.out
  exit 1
fi
echo "close test passed"
