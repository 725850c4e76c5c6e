# Helpers shared by the window tests; sourced, not run.
# fail counts a failure and goes on, so one run reports every fault it meets.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# wait_for FILE PATTERN SECONDS: until PATTERN stands in FILE
wait_for() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# wait_count FILE PATTERN N SECONDS: until PATTERN stands in N lines
wait_count() {
  local deadline=$((SECONDS + $4))
  while ((SECONDS < deadline)); do
    (($(count "$1" "$2") >= $3)) && return 0
    sleep 0.2
  done
  return 1
}

# wait_window TITLE SECONDS: until a window with that title is on screen (a
# dialog is logged before it is mapped; keys typed earlier would go astray).
# Needs $WINDOW, the window tool of the calling script.
wait_window() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    "$WINDOW" title "$1" >/dev/null 2>&1 && sleep 0.3 && return 0
    sleep 0.2
  done
  return 1
}
