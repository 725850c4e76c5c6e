#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through ctest, then the
# end-to-end browser tests when they exist.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# CI's build: a compiler warning fails it.
FOLVANE_WERROR=ON "$ROOT/scripts/setup.sh"
cd "$ROOT/build"
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
# The document fuzz run's figures, executions per second among them.
if [[ -f tests/document_fuzz_run/stats.txt ]]; then
  echo "Fuzz-Lauf (document_fuzz):"
  cat tests/document_fuzz_run/stats.txt
fi
if ((status != 0)); then
  exit "$status"
fi
if [[ -x "$ROOT/tests/e2e/run.sh" ]]; then
  "$ROOT/tests/e2e/run.sh"
fi
