#!/usr/bin/env bash
# Starts the program; arguments are passed on. Built and unchanged, it starts
# at once. When a source of the program is newer than the built program,
# only the program's own targets are rebuilt (no tests, benchmarks or fuzz
# targets: scripts/test.sh builds those). A checkout that was never set up
# (or whose pinned npm packages changed) goes through scripts/setup.sh first,
# which then builds the program's targets alone as well.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PROGRAM="$ROOT/build/desktop/app/folvane"
# What the program is built from; tests/, bench/ and scripts/ are not.
SOURCES=("$ROOT/core" "$ROOT/desktop" "$ROOT/CMakeLists.txt"
         "$ROOT/package-lock.json" "$ROOT/third_party/pdfium")

set_up() {
  [[ -x "$PROGRAM" && -f "$ROOT/build/CMakeCache.txt" ]] &&
    cmp -s "$ROOT/package-lock.json" "$ROOT/node_modules/.folvane-lock"
}

if ! set_up; then
  FOLVANE_BUILD_TARGETS=folvane "$ROOT/scripts/setup.sh"
elif [[ -n "$(find "${SOURCES[@]}" -newer "$PROGRAM" -print -quit 2>/dev/null)" ]]; then
  echo "Quellen geändert: das Programm wird neu gebaut ..."
  cmake --build "$ROOT/build" --target folvane -j"$(nproc)"
  # A change that the program does not depend on (a file of the test host,
  # say) leaves it as it was: it counts as checked until the next change.
  touch "$PROGRAM"
fi
exec "${FOLVANE_START_PROGRAM:-$PROGRAM}" "$@"
