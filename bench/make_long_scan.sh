#!/usr/bin/env bash
# Writes DIR/long-scan.pdf: PAGES (default 100) pages of a Debian manual as
# a scanner writes them at 300 dpi (yellowish paper, skew, grain, colour
# JPEG at quality 90, chroma subsampled), for timing the compression
# estimate beside the compression on a long scan; and
# DIR/long-scan-stamped.pdf, the same with a picture stamped on every page
# by qpdf --overlay (each page's scan then sits inside a form, and the
# compression renders the pages).
#
#   bench/make_long_scan.sh DIR [PAGES] [MANUAL]
#
# Needs poppler-utils, imagemagick, img2pdf and qpdf.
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
/usr/bin/convert -size 600x300 -seed 3 plasma:fractal -blur 0x1 \
  -attenuate 0.3 +noise Gaussian -quality 90 "$W/stamp.jpg"
img2pdf --pagesize A4 --imgsize 150dpi -o "$W/stamp.pdf" "$W/stamp.jpg"
qpdf "$DIR/long-scan.pdf" --overlay "$W/stamp.pdf" --repeat=1 -- \
  "$DIR/long-scan-stamped.pdf"
rm -rf "$W"
ls -l "$DIR/long-scan.pdf" "$DIR/long-scan-stamped.pdf"
