#!/usr/bin/env bash
# The compression estimate beside the result, on documents of the kinds
# people compress (bench/make_scan_kinds.sh writes them): for each document
# and profile the estimate, the size installed (the result, or the original
# when the result is not smaller) and their ratio (goal 0.7 to 1.4).
#
#   bench/estimate_kinds.sh DIR   (DIR holds the documents; made when empty)
#   DOCS="long-scan" bench/estimate_kinds.sh DIR   (other documents of DIR,
#                                  e.g. the one bench/make_long_scan.sh writes)
#
# BENCH names another bench_compress binary (an older build, to compare).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="${BENCH:-${BUILD:-$ROOT/build}/bench/bench_compress}"
DIR="$1"
export FOLVANE_LOG=off
DOCS="${DOCS:-jpeg-scan colour-scan ccitt-scan report jpeg-q95-444 gray-scan jpeg-200 jpeg-600 phone-photo}"
[[ -f "$DIR/${DOCS%% *}.pdf" ]] || "$ROOT/bench/make_scan_kinds.sh" "$DIR" >/dev/null
printf '%-16s %-9s %12s %12s %12s %9s %8s %8s\n' document profile original estimate installed est/inst est-s compr-s
for doc in $DOCS; do
  in="$DIR/$doc.pdf"
  orig=$(stat -c %s "$in")
  for profile in balanced email; do
    "$BENCH" --compress "$in" "$profile" "$DIR/out.pdf" >"$DIR/last.txt" 2>/dev/null
    read -r _ est _ res _ secs _ esecs < "$DIR/last.txt"
    inst=$(( res < orig ? res : orig ))
    printf '%-16s %-9s %12d %12d %12d %9s %8s %8s\n' "$doc" "$profile" "$orig" \
      "$est" "$inst" "$(python3 -c "print(f'{$est / $inst:.2f}')")" \
      "${esecs:--}" "$secs"
  done
done
rm -f "$DIR/out.pdf" "$DIR/last.txt"
