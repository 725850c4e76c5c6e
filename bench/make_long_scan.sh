#!/usr/bin/env bash
# Writes DIR/long-scan.pdf: PAGES (default 100) pages of a Debian manual as
# a scanner writes them at 300 dpi (yellowish paper, skew, grain, colour
# JPEG at quality 90, chroma subsampled), for timing the compression
# estimate beside the compression on a long scan.
#
#   bench/make_long_scan.sh DIR [PAGES] [MANUAL]
#
# Needs poppler-utils, imagemagick and img2pdf.
set -euo pipefail
DIR="$1"
PAGES="${2:-100}"
MANUAL="${3:-/usr/share/texlive/texmf-dist/doc/latex/base/source2e.pdf}"
W="$DIR/long-work"
mkdir -p "$W"
pdftoppm -r 300 -gray -f 20 -l $((19 + PAGES)) -png "$MANUAL" "$W/page"
# Four pages at a time; each its own grain.
ls "$W"/page-*.png | xargs -P 4 -I{} sh -c '/usr/bin/convert "$1" \
  +level-colors black,"#ece6d6" -background "#ece6d6" -rotate 0.35 \
  -attenuate 0.45 +noise Gaussian -gravity center -crop 2550x3300+0+0 \
  +repage -type TrueColor -quality 90 -sampling-factor 2x2 "${1%.png}.jpg"' \
  _ {}
img2pdf --imgsize 300dpi -o "$DIR/long-scan.pdf" "$W"/page-*.jpg
rm -rf "$W"
ls -l "$DIR/long-scan.pdf"
