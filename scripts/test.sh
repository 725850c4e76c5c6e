#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through ctest, then the
# end-to-end browser tests when they exist.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# CI's build: a compiler warning fails it.
FOLVANE_WERROR=ON "$ROOT/scripts/setup.sh"
cd "$ROOT/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
if [[ -x "$ROOT/tests/e2e/run.sh" ]]; then
  "$ROOT/tests/e2e/run.sh"
fi
