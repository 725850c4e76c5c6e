#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop
# needs: the program with its PDFium, the launcher entry naming the program
# and its icon, the icon in the hicolor theme, and the D-Bus service; then
# asks for the program by its name on a fresh session bus, as a file manager
# does, and sees the installed program start and open the file.
# Run inside xvfb-run. Usage: install_test.sh BUILD_DIR WINDOW_TOOL
set -uo pipefail
BUILD="$1"
WINDOW="$2"
APP_ID="de.folvane.Folvane"

WORK="$(mktemp -d)"
PREFIX="$WORK/prefix with space"
ACTIVATED=""
cleanup() {
  [[ -n "$ACTIVATED" ]] && kill "$ACTIVATED" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log"; fail "cmake --install failed"; exit 1; }

for f in bin/folvane lib/folvane/libpdfium.so \
  share/applications/$APP_ID.desktop \
  share/dbus-1/services/$APP_ID.service \
  share/icons/hicolor/scalable/apps/$APP_ID.svg; do
  [[ -s "$PREFIX/$f" ]] || fail "not installed: $f"
done
[[ -x "$PREFIX/bin/folvane" ]] || fail "the program is not executable"

# png_size FILE: "W H" from the PNG header.
png_size() {
  local hex
  hex="$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')"
  echo "$((16#${hex:0:8})) $((16#${hex:8:8}))"
}
for size in 16 24 32 48 64 128 256 512; do
  png="$PREFIX/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png"
  if [[ -s "$png" ]]; then
    [[ "$(png_size "$png")" == "$size $size" ]] ||
      fail "icon ${size}x${size} is $(png_size "$png")"
  else
    fail "no ${size}x${size} icon"
  fi
done

desktop="$PREFIX/share/applications/$APP_ID.desktop"
# Everything installed is listed for removal, the files written at install
# time too.
for f in "$desktop" "$PREFIX/share/dbus-1/services/$APP_ID.service" \
  "$PREFIX/bin/folvane"; do
  grep -qxF "$f" "$BUILD/install_manifest.txt" || fail "not in the manifest: $f"
done
check="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop entry: $check"
grep -qxF "Icon=$APP_ID" "$desktop" || fail "the desktop entry names no icon"
# The prefix holds a space: the command is quoted.
# One file per start (%f): a launcher that runs the command with several
# files starts it once for each, and each further start hands its file to
# the running program (it reads only its first argument).
grep -qxF "Exec=\"$PREFIX/bin/folvane\" %f" "$desktop" ||
  fail "desktop entry: $(grep '^Exec=' "$desktop")"
grep -qxF "DBusActivatable=true" "$desktop" || fail "not D-Bus activatable"
service="$PREFIX/share/dbus-1/services/$APP_ID.service"
grep -qxF "Name=$APP_ID" "$service" || fail "service: wrong name"
grep -qxF "Exec=\"$PREFIX/bin/folvane\" --gapplication-service" "$service" ||
  fail "service: $(grep '^Exec=' "$service")"

# --- Activation by name on a session bus that knows the installed files ---
if [[ $(id -u) -eq 0 ]]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_COLOR=1 FOLVANE_LOG="info,folvane_desktop=debug"
export TMPDIR="$WORK/tmp" HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$TMPDIR" "$HOME"
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' >"$WORK/raw.pdf"
qpdf "$WORK/raw.pdf" "$WORK/aktiviert.pdf" 2>/dev/null
cp "$WORK/aktiviert.pdf" "$WORK/zweite.pdf"
cp "$WORK/aktiviert.pdf" "$WORK/dritte.pdf"
XDG_DATA_DIRS="$PREFIX/share:/usr/local/share:/usr/share" \
  dbus-run-session -- bash -c '
    # Three files at once, to a program that is not running yet.
    gapplication launch "$0" "$1" "${1%/*}/zweite.pdf" "${1%/*}/dritte.pdf" ||
      echo "launch failed"
    for _ in $(seq 1 100); do
      (($(grep -cF "Befehl aufgerufen: update_jump_list" "$2") >= 3)) && break
      sleep 0.2
    done
    sleep 1
    "$3" title Folvane || echo "no window"
    gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$0" |
      tr -dc "0-9\n" | sed "s/^32//" >"$2.pid"
    kill "$(cat "$2.pid")" 2>/dev/null
  ' "$APP_ID" "$WORK/aktiviert.pdf" "$WORK/session.out" "$WINDOW" \
  >"$WORK/session.out" 2>&1
grep -qF "launch failed" "$WORK/session.out" && fail "gapplication launch failed"
grep -qF "no window" "$WORK/session.out" && fail "no window after activation"
grep -qF "PDFium geladen: $PREFIX/lib/folvane/libpdfium.so" "$WORK/session.out" ||
  fail "the activated program is not the installed one with its PDFium"
grep -qF "Ereignis an die Seite: open-file \"$WORK/aktiviert.pdf\"" "$WORK/session.out" ||
  fail "the activated program did not get the file"
shown=$(grep -cF "Befehl aufgerufen: update_jump_list" "$WORK/session.out")
[[ $shown -eq 3 ]] || fail "the activated program showed $shown of 3 files"

# --- A launcher that runs the entry's command instead of D-Bus ------------
# The entry without D-Bus activation, three files at once: every one opens.
sed '/^DBusActivatable=/d' "$desktop" >"$WORK/$APP_ID.desktop"
XDG_DATA_DIRS="$PREFIX/share:/usr/local/share:/usr/share" \
  dbus-run-session -- bash -c '
    gio launch "$0" "$1" "${1%/*}/zweite.pdf" "${1%/*}/dritte.pdf" ||
      echo "launch failed"
    for _ in $(seq 1 100); do
      (($(grep -cF "Befehl aufgerufen: update_jump_list" "$2") >= 3)) && break
      sleep 0.2
    done
    sleep 1
    gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$3" |
      tr -dc "0-9\n" | sed "s/^32//" >"$2.pid"
    kill "$(cat "$2.pid")" 2>/dev/null
  ' "$WORK/$APP_ID.desktop" "$WORK/aktiviert.pdf" "$WORK/exec.out" "$APP_ID" \
  >"$WORK/exec.out" 2>&1
grep -qF "launch failed" "$WORK/exec.out" && fail "gio launch failed"
for f in aktiviert zweite dritte; do
  grep -qF "Ereignis an die Seite: open-file \"$WORK/$f.pdf\"" "$WORK/exec.out" ||
    fail "started through the entry's command, $f.pdf did not reach the page"
done
shown=$(grep -cF "Befehl aufgerufen: update_jump_list" "$WORK/exec.out")
[[ $shown -eq 3 ]] || fail "started through the entry's command, $shown of 3 files shown"

if ((failures > 0)); then
  echo "--- session output"
  tail -n 40 "$WORK/session.out"
  echo "--- output of the starts through the entry's command"
  tail -n 40 "$WORK/exec.out"
  exit 1
fi
echo "install test passed"
