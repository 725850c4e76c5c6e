# Helpers shared by the window tests; sourced, not run.
# fail counts a failure and goes on, so one run reports every fault it meets.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# How long a step may take before it counts as not done: generous, for a
# machine with every core busy. A step that is done ends the wait at once.
LIMIT=${FOLVANE_WINDOW_TEST_LIMIT:-300}
# wait_for FILE PATTERN [SECONDS]: until PATTERN stands in FILE
wait_for() {
  local deadline=$((SECONDS + ${3:-$LIMIT}))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# wait_count FILE PATTERN N [SECONDS]: until PATTERN stands in N lines
wait_count() {
  local deadline=$((SECONDS + ${4:-$LIMIT}))
  while ((SECONDS < deadline)); do
    (($(count "$1" "$2") >= $3)) && return 0
    sleep 0.2
  done
  return 1
}

# wait_window TITLE [SECONDS]: until a window with that title is on screen (a
# dialog is logged before it is mapped; keys typed earlier would go astray).
# Needs $WINDOW, the window tool of the calling script.
wait_window() {
  local deadline=$((SECONDS + ${2:-$LIMIT}))
  while ((SECONDS < deadline)); do
    "$WINDOW" title "$1" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
# wait_no_window TITLE [SECONDS]: until no window with that title is on
# screen (keys sent while a closing dialog still has the focus are lost).
wait_no_window() {
  local deadline=$((SECONDS + ${2:-$LIMIT}))
  while ((SECONDS < deadline)); do
    "$WINDOW" title "$1" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}
# wait_title TITLE [SECONDS]: until the program's window has exactly that
# title (the page puts its current page there); the last title seen is in
# $title.
wait_title() {
  local deadline=$((SECONDS + ${2:-$LIMIT}))
  title=""
  while ((SECONDS < deadline)); do
    title="$("$WINDOW" title Folvane 2>/dev/null)"
    [[ "$title" == "$1" ]] && return 0
    sleep 0.2
  done
  return 1
}

# type_path TITLE FILE PATTERN KEYS...: types KEYS (a path and Return) into
# the file dialog TITLE until PATTERN stands in FILE. A dialog that did not
# take them (a key that came before its field was ready, a message it
# showed meanwhile, which the Return closes) is given them again while it is
# on screen. Needs $WINDOW and $KEYS.
type_path() {
  local title="$1" file="$2" pattern="$3"
  shift 3
  local deadline=$((SECONDS + LIMIT))
  while ((SECONDS < deadline)); do
    if ! "$WINDOW" title "$title" >/dev/null 2>&1; then
      wait_for "$file" "$pattern" 10
      return
    fi
    "$KEYS" "$@"
    wait_for "$file" "$pattern" 20 && return 0
    "$SHOT" "$ARTIFACTS/folvane_${title}_retry.png" >/dev/null 2>&1 || true
  done
  return 1
}

# The file dialogs start in the program's working folder instead of the
# recently used files: switching from those to a folder as the first key
# arrives happens later, and empties the path being typed.
file_dialogs_start_in_working_folder() {
  export GSETTINGS_BACKEND=keyfile
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  printf "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n" \
    >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
}
