#!/usr/bin/env bash
# Compression, merging and splitting of real text documents, each figure
# beside qpdf doing the same work, the two taken in turn in every round (the
# machine is shared: only figures taken side by side compare). Every run is a
# fresh process that opens the document(s) and does the user's action at
# once, with the work opening starts in the background still running, and
# writes its result to disk; time and peak memory are the whole process's
# (the child's wall time and ru_maxrss).
#
#   bench/text_documents.sh [ROUNDS] [FIGURE...]   (3 rounds; medians)
#
# Figures and goals (ours / qpdf's, median of the rounds):
#   compress  source2e.pdf (1,221 pages, object streams): open_document,
#             compress_document with each profile (balanced, email,
#             lossless), save_document; against
#             qpdf --recompress-flate --compression-level=9
#             --object-streams=generate              time <= 1.5, memory <= 1.5
#   merge     10 manuals (6,737 pages) as the merge dialog sends them
#             (merge_documents_with_pages with one bookmark per file), then
#             save_document; against qpdf --empty --pages
#                                                    time <= 1.2, memory <= 1.5
#   split     source2e.pdf into single pages: open_document, split_document
#             "each"; against qpdf --split-pages     memory <= 1.5
#   merge50   50 generated files of 20 pages with internal links:
#             merge_documents, save_document; against qpdf --empty --pages
#                                                    time <= 1.2
#   strip     source2e.pdf (39,243 links, most to named destinations):
#             open_document, strip_metadata ("Metadaten entfernen", which
#             keeps every link working), save_document; against
#             qpdf --empty --pages (which keeps no named destination)
#
# With FOLVANE_BENCH_BEFORE naming a folder that holds an earlier build of
# bench_real_tasks and bench_merge, each of our figures is also taken with
# those in the same rounds and printed beside ("vorher").
# The machine's load (/proc/loadavg) is printed before and after.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
ROUNDS="${1:-3}"
shift || true
FIGURES="${*:-compress merge split merge50 strip}"
source "$ROOT/bench/lib/real_docs.sh"
export FOLVANE_LOG=off
for b in bench_real_tasks bench_merge; do
  [[ -x "$BUILD/bench/$b" ]] ||
    { echo "fehlt: $BUILD/bench/$b (cmake --build build --target $b)" >&2; exit 1; }
done
[[ -f "$SOURCE2E" ]] ||
  { echo "fehlt: $SOURCE2E (apt-get install texlive-latex-base-doc)" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

real_docs_ten_manuals "$WORK"
MANUAL_FILES=("${TEN_MANUALS[@]}")
mkdir -p "$WORK/small"
"$BUILD/bench/bench_merge" --write-inputs "$WORK/small"

echo "Last vorher: $(cat /proc/loadavg)"
python3 - "$BUILD/bench" "${FOLVANE_BENCH_BEFORE:-}" "$WORK" "$ROUNDS" \
  "$SOURCE2E" "$FIGURES" "${MANUAL_FILES[@]}" <<'PY'
import glob, os, shutil, statistics, subprocess, sys, time

bench, before, work, rounds, source2e, figures = sys.argv[1:7]
manuals = sys.argv[7:]
rounds = int(rounds)
figures = figures.split()
small = sorted(glob.glob(os.path.join(work, "small", "in??.pdf")))


def run(cmd, fresh=None):
    """(seconds, peak MB) of one process; exits on failure."""
    if fresh:
        shutil.rmtree(fresh, ignore_errors=True)
        os.makedirs(fresh)
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    err = p.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"fehlgeschlagen: {' '.join(cmd[:4])} …\n{err[-2000:]}")
    return elapsed, usage.ru_maxrss / 1024


def check(path):
    """qpdf --check of a written file: 'ok' or what it found."""
    p = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    return "ok" if p.returncode in (0, 3) else (p.stdout + p.stderr)[-300:]


def ours(tool, build=None):
    return os.path.join(build or bench, tool)


# name -> (our command for a build folder, peer command, goals, output to
# check, folder made fresh before each run)
cases = []
out = lambda name: os.path.join(work, name)
if "compress" in figures:
    for profile in ("balanced", "email", "lossless"):
        cases.append((f"compress {profile}",
                      lambda b, p=profile: [ours("bench_real_tasks", b), "compress",
                                            source2e, p, out(f"c-{p}.pdf")],
                      ["qpdf", "--recompress-flate", "--compression-level=9",
                       "--object-streams=generate", source2e, out("q-compress.pdf")],
                      (1.5, 1.5), out(f"c-{profile}.pdf"), None))
if "merge" in figures:
    cases.append(("merge 10 manuals",
                  lambda b: [ours("bench_merge", b), "--command", "merge-bookmarks",
                             out("m.pdf")] + manuals,
                  ["qpdf", "--empty", "--pages"] + manuals + ["--", out("q-m.pdf")],
                  (1.2, 1.5), out("m.pdf"), None))
if "split" in figures:
    cases.append(("split source2e",
                  lambda b: [ours("bench_merge", b), "--command", "split",
                             out("split"), source2e],
                  ["qpdf", "--split-pages", source2e, os.path.join(out("split"), "q-%d.pdf")],
                  (None, 1.5), os.path.join(out("split"), "p-611.pdf"), out("split")))
if "merge50" in figures:
    cases.append(("merge 50 small files",
                  lambda b: [ours("bench_merge", b), "--command", "merge",
                             out("m50.pdf")] + small,
                  ["qpdf", "--empty", "--pages"] + small + ["--", out("q-m50.pdf")],
                  (1.2, None), out("m50.pdf"), None))

if "strip" in figures:
    cases.append(("strip source2e",
                  lambda b: [ours("bench_real_tasks", b), "strip", source2e,
                             out("s.pdf")],
                  ["qpdf", "--empty", "--pages", source2e, "--", out("q-s.pdf")],
                  (None, None), out("s.pdf"), None))

results = {c[0]: {"ours": [], "qpdf": [], "before": []} for c in cases}
checks = {}
for r in range(rounds):
    for name, mine, peer, _, result, fresh in cases:
        results[name]["qpdf"].append(run(peer, fresh))
        results[name]["ours"].append(run(mine(None), fresh))
        checks[name] = check(result)
        if before:
            results[name]["before"].append(run(mine(before), fresh))
        print(f"Runde {r + 1}: {name}: " + ", ".join(
            f"{k} {v[-1][0]:.1f} s {v[-1][1]:.0f} MB"
            for k, v in results[name].items() if v), file=sys.stderr)

med = lambda runs, i: statistics.median(x[i] for x in runs)
print(f"Median von {rounds} Runden; Zeit in s, Spitzenspeicher in MB")
print(f"{'':24} {'folvane':>16} {'qpdf':>16} {'Zeit':>12} {'Speicher':>12}"
      + (f" {'vorher':>16}" if before else "") + "  qpdf --check")
for name, _, _, goals, _, _ in cases:
    res = results[name]
    t, m = med(res["ours"], 0), med(res["ours"], 1)
    qt, qm = med(res["qpdf"], 0), med(res["qpdf"], 1)
    ratio = lambda v, g: f"{v:5.2f}" + (f" (<={g})" if g else "       ")
    line = (f"{name:24} {t:7.1f} {m:7.0f} MB {qt:7.1f} {qm:7.0f} MB "
            f"{ratio(t / qt, goals[0])} {ratio(m / qm, goals[1])}")
    if before:
        line += f" {med(res['before'], 0):7.1f} {med(res['before'], 1):7.0f} MB"
    print(line + "  " + checks[name])
PY
echo "Last nachher: $(cat /proc/loadavg)"
