#!/usr/bin/env bash
# Sets up, builds and starts the program; arguments are passed on.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
exec "$ROOT/build/desktop/app/folvane" "$@"
