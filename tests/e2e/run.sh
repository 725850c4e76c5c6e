#!/usr/bin/env bash
# End-to-end tests of the page: headless Chromium (Debian's) driven by the
# pinned playwright-core, against the loopback test host with the real command
# layer. Expects a build with the targets folvane_page and folvane_test_host
# (build/ by default; FOLVANE_BUILD_DIR selects another). Screenshots go to
# <build>/e2e-screenshots/.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
export FOLVANE_BUILD_DIR="${FOLVANE_BUILD_DIR:-$ROOT/build}"
cd "$HERE"

# No browser download: the tests use /usr/bin/chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.folvane-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.folvane-lock
fi

# Bring the page and the host up to date (FOLVANE_E2E_SKIP_BUILD=1 runs
# against what is built).
if [[ -z "${FOLVANE_E2E_SKIP_BUILD:-}" ]]; then
  cmake --build "$FOLVANE_BUILD_DIR" --target folvane_page folvane_test_host >/dev/null
fi

tests=("$@")
if ((${#tests[@]} == 0)); then
  tests=(*.test.mjs)
fi
# Each test file starts its own test host and browser; two files at a time.
exec node --test --test-concurrency=2 "${tests[@]}"
