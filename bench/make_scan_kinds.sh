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
