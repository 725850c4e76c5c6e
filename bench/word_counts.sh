#!/usr/bin/env bash
# Whole-word counts of a document's most common words as Folvane reads them
# (the page text, through the test host's command layer) beside pdftotext's.
#   bench/word_counts.sh file.pdf [number of words, default 32]
# Build first: cmake --build build --target folvane_test_host
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PDF="$(realpath "$1")"
WORDS="${2:-32}"
PORT=$((20000 + RANDOM % 20000))
WORK="$(mktemp -d)"
"$ROOT/build/desktop/test_host/folvane_test_host" --port "$PORT" >"$WORK/host.log" 2>&1 &
HOST=$!
trap 'kill "$HOST" 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do curl -s "localhost:$PORT/" >/dev/null && break; sleep 0.1; done
call() { curl -s -X POST "localhost:$PORT/invoke/$1" -H 'content-type: application/json' -d "$2"; }
call open_document "{\"path\":\"$PDF\"}" >/dev/null
call extract_document_text '{}' | python3 -c 'import json,sys; print(json.load(sys.stdin))' >"$WORK/ours.txt"
pdftotext "$PDF" "$WORK/theirs.txt"
python3 - "$WORK/ours.txt" "$WORK/theirs.txt" "$WORDS" <<'PY'
import collections, re, sys
ours, theirs = (collections.Counter(re.findall(r'\w+', open(p).read().lower())) for p in sys.argv[1:3])
common = [w for w, _ in theirs.most_common() if len(w) > 1][:int(sys.argv[3])]
differ = [(w, ours[w], theirs[w]) for w in common if ours[w] != theirs[w]]
print(f'{len(common) - len(differ)} of {len(common)} words counted as pdftotext counts them')
for w, a, b in differ: print(f'  {w}: {a} (pdftotext {b})')
PY
