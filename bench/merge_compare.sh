#!/usr/bin/env bash
# Folvane beside qpdf and pdftotext on the same files, in one run:
#   merge   50 generated documents of 20 pages each into one file
#           (merge_documents + save_document against qpdf --empty --pages)
#   merge with itself
#           source2e.pdf merged with itself, one bookmark per file over the
#           files' own outlines (merge_documents_with_pages with
#           preserveBookmarks + save_document against qpdf --empty --pages
#           of the file twice; targets time and memory <= 1.5)
#   split   source2e.pdf of texlive-latex-base-doc (1,221 pages, object
#           streams) into single pages
#           (split_document "each" against qpdf --split-pages)
#   text    the text of the manuals concatenated to 20,000 pages (see
#           bench/lib/real_docs.sh; the page's prefetch runs, then a search,
#           then close_document, against pdftotext)
# Each side runs as a process of its own: the best wall time of five runs and
# the peak resident memory of the process, with the ratios (targets: merge
# and split time <= 1.5, split memory <= 3, text memory <= 2). Our side runs
# the commands as the page does, through the command layer
# (bench_merge --command).
#
# With --generated, split and text run on generated documents as before (a
# 1000-page document; a manual of --text-pages pages, 20,000 by default).
#
#   bench/merge_compare.sh [--generated [--text-pages N]] [--runs N]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
source "$ROOT/bench/lib/real_docs.sh"
TEXT_PAGES=20000
GENERATED=0
RUNS=5
while (($#)); do
  case "$1" in
    --generated) GENERATED=1 ;;
    --text-pages) TEXT_PAGES="$2"; shift ;;
    --runs) RUNS="$2"; shift ;;
  esac
  shift
done
export FOLVANE_LOG=off
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

"$BUILD/bench/bench_merge" --write-inputs "$TMP"
if ((GENERATED)); then
  BIG="$TMP/big.pdf"
  MANUAL="$TMP/manual.pdf"
  node --input-type=module -e "
    const {writeManual} = await import('$ROOT/tests/e2e/lib/fixtures.mjs');
    writeManual('$MANUAL', $TEXT_PAGES, {objectStreams: true});"
else
  real_docs_prepare
  BIG="$SOURCE2E"
  MANUAL="$MANUALS_20000"
fi

python3 - "$BUILD/bench/bench_merge" "$TMP" "$BIG" "$MANUAL" "$RUNS" <<'PY'
import glob, os, shutil, subprocess, sys, time

bench, tmp, big, manual, runs = sys.argv[1:6]
runs = int(runs)
inputs = sorted(glob.glob(os.path.join(tmp, "in??.pdf")))


def run(cmd, fresh=None):
    """Best wall time (ms) of the runs and the largest peak RSS (MB)."""
    best, peak, out = None, 0, ""
    for _ in range(runs):
        if fresh:
            shutil.rmtree(fresh, ignore_errors=True)
            os.makedirs(fresh)
        start = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = (time.perf_counter() - start) * 1000
        out = p.stdout.read().decode()
        err = p.stderr.read().decode()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(cmd[:3])}… failed: {err}")
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss / 1024)
    return best, peak, out


def npages(f):
    return subprocess.run(["qpdf", "--show-npages", f], capture_output=True,
                          text=True).stdout.strip()


split_dir = os.path.join(tmp, "split")
rows = [
    ("merge 50 x 20 pages",
     run([bench, "--command", "merge", os.path.join(tmp, "m.pdf")] + inputs),
     run(["qpdf", "--empty", "--pages"] + inputs + ["--", os.path.join(tmp, "q.pdf")]),
     "qpdf", 1.5, None),
    (f"merge {os.path.basename(big)} twice",
     run([bench, "--command", "merge-bookmarks", os.path.join(tmp, "m.pdf"), big, big]),
     run(["qpdf", "--empty", "--pages", big, big, "--", os.path.join(tmp, "q.pdf")]),
     "qpdf", 1.5, 1.5),
    (f"split {npages(big)} pages",
     run([bench, "--command", "split", split_dir, big], fresh=split_dir),
     run(["qpdf", "--split-pages", big, os.path.join(split_dir, "q-%d.pdf")],
         fresh=split_dir),
     "qpdf", 1.5, 3.0),
    ("text of the manual",
     run([bench, "--command", "text", manual]),
     run(["pdftotext", manual, os.path.join(tmp, "manual.txt")]),
     "pdftotext", None, 2.0),
]

print(f"split: {os.path.basename(big)}, {npages(big)} pages; text: "
      f"{os.path.basename(manual)}, {npages(manual)} pages, "
      f"{os.path.getsize(manual) / 1e6:.1f} MB; best of {runs} runs")
print(f"{'':22} {'folvane':>21}   {'other':>31}   time ratio  memory ratio")
for name, ours, theirs, tool, t_goal, m_goal in rows:
    t_ratio, m_ratio = ours[0] / theirs[0], ours[1] / theirs[1]
    goal = lambda r, g: f"{r:5.2f}" + (f" (<= {g})" if g else "         ")
    print(f"{name:22} {ours[0]:7.0f} ms {ours[1]:6.0f} MB   "
          f"{tool:>9} {theirs[0]:7.0f} ms {theirs[1]:6.0f} MB   "
          f"{goal(t_ratio, t_goal)}  {goal(m_ratio, m_goal)}")
after_close = int(rows[3][1][2].strip() or 0) / 1024
print(f"text: resident after close_document {after_close:.0f} MB")
PY
