#!/usr/bin/env bash
# Writes real-kind documents for the compression estimate into DIR, each made
# by the tools such documents come from:
#   jpeg-scan.pdf     pages of a Debian manual scanned at 300 dpi in colour,
#                     JPEG (img2pdf keeps the JPEG data as it is)
#   colour-scan.pdf   the same pages as lossless colour scans (PNG, Flate)
#   ccitt-scan.pdf    the same pages as one-bit fax-coded scans (CCITT G4
#                     TIFF through tiff2pdf)
#   report.pdf        a report with text and photographs, exported by
#                     LibreOffice
# and scans as scanners and phones write them (grain, grey or yellowish
# paper, skew, uneven light):
#   jpeg-q95-444.pdf  colour, 300 dpi, quality 95, no chroma subsampling
#   gray-scan.pdf     greyscale, 300 dpi, quality 90
#   jpeg-200.pdf      colour, 200 dpi, quality 92, heavier grain
#   jpeg-600.pdf      colour, 600 dpi, quality 90
#   phone-photo.pdf   a page photographed by a phone: 3024x4032, light
#                     falling off to one side, quality 92
#
#   bench/make_scan_kinds.sh DIR [MANUAL] [PAGES]
#
# Needs poppler-utils, imagemagick, img2pdf, libtiff-tools and
# libreoffice-writer-nogui (LibreOffice for the report only).
set -euo pipefail
DIR="$1"
MANUAL="${2:-/usr/share/texlive/texmf-dist/doc/latex/base/source2e.pdf}"
PAGES="${3:-3}"
CONVERT=/usr/bin/convert
mkdir -p "$DIR/work"
W="$DIR/work"
if [[ ! -f "$MANUAL" && -f "$MANUAL.gz" ]]; then
  zcat "$MANUAL.gz" >"$W/manual.pdf"
  MANUAL="$W/manual.pdf"
fi

# Pages as a scanner sees them: paper tint, a little skew, sensor noise.
pdftoppm -r 300 -f 20 -l $((19 + PAGES)) -png "$MANUAL" "$W/page"
i=0
for p in "$W"/page-*.png; do
  i=$((i + 1))
  $CONVERT "$p" \( +clone -fill '#f2eee3' -colorize 100 \) -compose multiply \
    -composite -rotate 0.4 -attenuate 0.35 +noise Gaussian -gravity center \
    -crop 2550x3300+0+0 +repage -type TrueColor "$W/scan-$i.png"
  $CONVERT "$W/scan-$i.png" -quality 85 -sampling-factor 2x2 "$W/scan-$i.jpg"
  $CONVERT "$W/scan-$i.png" -colorspace Gray -threshold 55% -type Bilevel \
    -units PixelsPerInch -density 300 -compress Group4 "$W/scan-$i.tif"
done
img2pdf --imgsize 300dpi -o "$DIR/jpeg-scan.pdf" "$W"/scan-*.jpg
img2pdf --imgsize 300dpi -o "$DIR/colour-scan.pdf" "$W"/scan-*.png
tiffcp -c g4 "$W"/scan-*.tif "$W/all.tif"
tiff2pdf -o "$DIR/ccitt-scan.pdf" "$W/all.tif"

# Realistic variants. Paper is never white: a grey or yellowish tint with
# blotches of its own texture, then the sensor's grain on top.
paper() {  # paper SRC TINT NOISE ROTATE OUT
  $CONVERT "$1" \( +clone -fill "$2" -colorize 100 \
    \( +clone -seed 7 +noise Random -blur 0x6 -colorspace Gray \
       -level 40%,60% -evaluate multiply 0.06 -negate \) \
    -compose multiply -composite \) -compose multiply -composite \
    -background "$2" -rotate "$4" -attenuate "$3" +noise Gaussian \
    -gravity center -crop "$(identify -format %wx%h "$1")+0+0" +repage \
    -type TrueColor "$5"
}
i=0
for p in "$W"/page-*.png; do
  i=$((i + 1))
  paper "$p" '#ebe8e0' 0.5 -0.3 "$W/r-$i.png"
  $CONVERT "$W/r-$i.png" -quality 95 -sampling-factor 1x1 "$W/q95-$i.jpg"
  $CONVERT "$W/r-$i.png" -colorspace Gray -quality 90 "$W/gray-$i.jpg"
  $CONVERT "$W/r-$i.png" -resize 66.667% -attenuate 0.4 +noise Gaussian \
    -quality 92 -sampling-factor 2x2 "$W/d200-$i.jpg"
  # A phone photograph: the page fills most of the frame, lit from one side.
  $CONVERT "$W/r-$i.png" -resize 2900x3900 -background '#6b6458' -gravity \
    center -extent 3024x4032 \( -size 3024x4032 gradient:'#ffffff-#b0aaa0' \
    -rotate 90 -resize 3024x4032! \) -compose multiply -composite \
    -attenuate 0.8 +noise Gaussian -quality 92 -sampling-factor 2x2 \
    "$W/phone-$i.jpg"
  rm "$W/r-$i.png"
done
pdftoppm -r 600 -f 20 -l $((19 + PAGES)) -png "$MANUAL" "$W/hi"
i=0
for p in "$W"/hi-*.png; do
  i=$((i + 1))
  # Four times the pixels: tinted by a level map alone, within
  # ImageMagick's default resource limits.
  $CONVERT "$p" +level-colors black,'#f0ecdf' -background '#f0ecdf' \
    -rotate 0.25 -attenuate 0.4 +noise Gaussian -gravity center \
    -crop 5100x6600+0+0 +repage -quality 90 -sampling-factor 2x2 \
    "$W/d600-$i.jpg"
  rm "$p"
done
img2pdf --imgsize 300dpi -o "$DIR/jpeg-q95-444.pdf" "$W"/q95-*.jpg
img2pdf --imgsize 300dpi -o "$DIR/gray-scan.pdf" "$W"/gray-*.jpg
img2pdf --imgsize 200dpi -o "$DIR/jpeg-200.pdf" "$W"/d200-*.jpg
img2pdf --imgsize 600dpi -o "$DIR/jpeg-600.pdf" "$W"/d600-*.jpg
img2pdf --pagesize A4 --fit into -o "$DIR/phone-photo.pdf" "$W"/phone-*.jpg

# A report: headings, paragraphs and photographs (fractal plasma stands in
# for a camera picture: smooth gradients with fine grain).
for k in 1 2 3 4; do
  $CONVERT -size 1600x1100 -seed $k plasma:fractal -blur 0x1 \
    -attenuate 0.2 +noise Gaussian -quality 92 "$W/photo-$k.jpg"
done
{
  echo '<html><body><h1>Quartalsbericht</h1>'
  for k in 1 2 3 4; do
    echo "<h2>Abschnitt $k</h2>"
    for n in 1 2 3; do
      echo '<p>Die Messwerte des Abschnitts zeigen über das Quartal einen ruhigen Verlauf; Abweichungen blieben unter den vereinbarten Grenzen, und die Anlage lief ohne ungeplante Stillstände. Die folgenden Aufnahmen dokumentieren den Zustand vor Ort.</p>'
    done
    echo "<p><img src=\"photo-$k.jpg\" width=\"560\" height=\"385\"></p>"
  done
  echo '</body></html>'
} >"$W/report.html"
# Imported as a Writer document, so the export is Writer's own.
(cd "$W" && soffice --headless --infilter="HTML (StarWriter)" \
  --convert-to pdf --outdir "$W" report.html >/dev/null 2>&1)
mv "$W/report.pdf" "$DIR/report.pdf"
rm -rf "$W"
ls -l "$DIR"
