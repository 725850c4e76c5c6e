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
