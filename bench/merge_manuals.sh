#!/usr/bin/env bash
# Merging ten real Debian manuals into one file, beside qpdf, in one run:
# Folvane as the merge dialog does it (merge_documents_with_pages with one
# bookmark per file, then save_document, through the command layer) against
# `qpdf --empty --pages ... --`, the two run in turns ROUNDS times (3 by
# default) so that a loaded machine weighs on both alike; prints each run,
# then the best and median times and their ratio (goal <= 1.5).
#
#   bench/merge_manuals.sh [ROUNDS]
#
# The manuals come from texlive-latex-base-doc, texlive-latex-recommended-doc
# and the documentation of valgrind and nettle-dev (their .pdf or .pdf.gz);
# BENCH names another bench_merge binary (an older build, to compare).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="${BENCH:-${BUILD:-$ROOT/build}/bench/bench_merge}"
ROUNDS="${1:-3}"
export FOLVANE_LOG=off
source "$ROOT/bench/lib/real_docs.sh"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

real_docs_ten_manuals "$TMP"
inputs=("${TEN_MANUALS[@]}")
pages=0
for f in "${inputs[@]}"; do
  pages=$((pages + $(pdfinfo "$f" | awk '/^Pages:/{print $2}')))
done
echo "${#inputs[@]} manuals, $pages pages, $(du -cb "${inputs[@]}" | tail -1 | cut -f1) bytes"

python3 - "$BENCH" "$TMP" "$ROUNDS" "${inputs[@]}" <<'PY'
import os, statistics, subprocess, sys, time
bench, tmp, rounds, inputs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
cmds = {
    "folvane": [bench, "--command", "merge-bookmarks", os.path.join(tmp, "f.pdf")] + inputs,
    "qpdf": ["qpdf", "--empty", "--pages"] + inputs + ["--", os.path.join(tmp, "q.pdf")],
}
times = {k: [] for k in cmds}
for r in range(rounds):
    for name, cmd in cmds.items():
        start = time.perf_counter()
        p = subprocess.run(cmd, capture_output=True)
        t = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit(f"{name} failed: {p.stderr.decode()}")
        times[name].append(t)
        print(f"round {r + 1}: {name:8} {t:7.1f} s")
check = subprocess.run(["qpdf", "--check", os.path.join(tmp, "f.pdf")], capture_output=True, text=True)
print("qpdf --check of our result:", "ok" if check.returncode in (0, 3) else check.stdout[-300:])
f, q = times["folvane"], times["qpdf"]
print(f"best   folvane {min(f):7.1f} s   qpdf {min(q):7.1f} s   ratio {min(f) / min(q):.2f} (goal <= 1.5)")
print(f"median folvane {statistics.median(f):7.1f} s   qpdf {statistics.median(q):7.1f} s   ratio {statistics.median(f) / statistics.median(q):.2f}")
PY
