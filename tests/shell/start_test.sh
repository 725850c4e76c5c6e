#!/usr/bin/env bash
# scripts/start.sh on a stand-in checkout: built and unchanged it starts the
# program at once (no set-up, no build); a changed source rebuilds the
# program's target alone; a checkout never set up goes through the set-up,
# which is told to build the program's target alone.
# Usage: start_test.sh START_SCRIPT
set -uo pipefail
START="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
R="$WORK/root"
mkdir -p "$R/scripts" "$R/core/src" "$R/desktop/shell" "$R/tests" \
  "$R/build/desktop/app" "$R/node_modules" "$WORK/bin"
cp "$START" "$R/scripts/start.sh"
LOG="$WORK/log"
cat >"$R/scripts/setup.sh" <<EOS
#!/usr/bin/env bash
echo "setup targets=\${FOLVANE_BUILD_TARGETS:-all}" >>"$LOG"
EOS
cat >"$WORK/bin/cmake" <<EOS
#!/usr/bin/env bash
echo "cmake \$*" >>"$LOG"
EOS
cat >"$R/build/desktop/app/folvane" <<EOS
#!/usr/bin/env bash
echo "program \$*" >>"$LOG"
EOS
chmod +x "$R/scripts/"*.sh "$WORK/bin/cmake" "$R/build/desktop/app/folvane"
echo '{}' >"$R/package-lock.json"
cp "$R/package-lock.json" "$R/node_modules/.folvane-lock"
touch "$R/CMakeLists.txt" "$R/core/src/engine.cpp" "$R/desktop/shell/app.cpp" \
  "$R/build/CMakeCache.txt"
# The program was built after every source.
touch -d '2000-01-01' "$R/CMakeLists.txt" "$R/package-lock.json" \
  "$R/core/src/engine.cpp" "$R/desktop/shell/app.cpp" "$R/core/src" \
  "$R/desktop/shell" "$R/core" "$R/desktop"
run() {
  : >"$LOG"
  PATH="$WORK/bin:$PATH" bash "$R/scripts/start.sh" a.pdf
}

run
[[ "$(cat "$LOG")" == "program a.pdf" ]] ||
  fail "unchanged: expected the program alone, got: $(cat "$LOG")"

# A test changed: not a source of the program.
touch "$R/tests/x_test.cpp"
run
[[ "$(cat "$LOG")" == "program a.pdf" ]] ||
  fail "a changed test rebuilt: $(cat "$LOG")"

touch "$R/desktop/shell/app.cpp"
run
expected="cmake --build $R/build --target folvane -j$(nproc)
program a.pdf"
[[ "$(cat "$LOG")" == "$expected" ]] ||
  fail "changed source: expected the program's target, got: $(cat "$LOG")"
# Built once, the next start is immediate again.
run
[[ "$(cat "$LOG")" == "program a.pdf" ]] ||
  fail "after the rebuild: $(cat "$LOG")"

# A removed source also counts as a change (its folder changes).
touch -d '2000-01-01' "$R/desktop/shell/app.cpp"
sleep 1
rm "$R/core/src/engine.cpp"
run
grep -qF "cmake --build" "$LOG" || fail "a removed source did not rebuild"

# Never set up: the set-up runs and builds the program's target alone.
rm "$R/build/CMakeCache.txt"
run
expected="setup targets=folvane
program a.pdf"
[[ "$(cat "$LOG")" == "$expected" ]] ||
  fail "not set up: expected the set-up for the program, got: $(cat "$LOG")"

if ((failures > 0)); then exit 1; fi
echo "start test passed"
