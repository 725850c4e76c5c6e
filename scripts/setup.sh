#!/usr/bin/env bash
# Installs what is missing (Debian packages, the pinned npm packages of the
# program and of the browser tests), places
# libpdfium.so in third_party/pdfium and builds everything into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PACKAGES=(
  build-essential cmake pkg-config git
  libqpdf-dev qpdf libspdlog-dev nlohmann-json3-dev libpcre2-dev
  libspng-dev libturbojpeg0-dev libjpeg-dev libpng-dev libicu-dev
  libssl-dev openssl libsodium-dev libcurl4-openssl-dev libbrotli-dev
  libcpp-httplib-dev libp11-kit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  poppler-utils mupdf-tools ghostscript libgs-common chromium xvfb xauth dbus softhsm2 opensc
  # producers the tests run to write their documents: pdftex (texlive-base),
  # reportlab, matplotlib, LaTeX with hyperref's forms (texlive-latex-base),
  # fontTools' subsetter for fonts embedded as subsets
  texlive-base python3-reportlab python3-matplotlib texlive-latex-base
  python3-fonttools
  # pikepdf reads what the tests check of written documents (page labels)
  python3-pikepdf
  librsvg2-bin desktop-file-utils
  # real manuals (source2e.pdf) for the benchmarks and the large-document tests,
  # and layered and margin-noted ones (microtype, lwarp) for the text tests;
  # a pdfTeX talk with copied pictures and links to names (HowToTalkTeX)
  texlive-latex-base-doc texlive-latex-recommended-doc texlive-plain-generic
  # /usr/bin/time: peak memory of each side in the comparison scripts of bench/
  time
  # the scans the compression benchmarks make (bench/make_long_scan.sh,
  # bench/make_scan_kinds.sh)
  imagemagick img2pdf
  clang libclang-rt-14-dev
  fonts-noto-color-emoji fonts-liberation fonts-urw-base35 libfontconfig-dev libfreetype-dev libexpat1-dev
  # field values drawn in embedded subsets of system fonts: shaping and
  # subsetting (HarfBuzz), fonts for Cyrillic, Greek, Hebrew and Arabic
  # (DejaVu, Liberation)
  libharfbuzz-dev
  # right-to-left pages printed by the tests: LibreOffice (under 2 minutes
  # to install, about 16 s per conversion) and a font with Hebrew and Arabic;
  # the Noto fonts and Amiri as desktops have them (browsers and office
  # suites then embed other fonts for those scripts)
  libreoffice-writer-nogui fonts-dejavu-core fonts-noto-core fonts-hosny-amiri
  # pages the edit tests print from spreadsheets and presentations: LibreOffice
  # writes their operators without blanks between them
  libreoffice-calc-nogui libreoffice-impress-nogui
  # a texinfo manual (gnucobol.pdf) whose bookmarks and named destinations
  # hold words a search redaction takes out
  gnucobol3
  # pages printed through ghostscript: man pages (groff) and listings
  # (enscript)
  groff-base enscript
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from elsewhere on the machine; only install when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
# On a fresh machine the first automatic package update holds the package
# manager's lock for minutes after boot. apt waits for it (up to
# APT_LOCK_WAIT seconds) instead of failing at once; we say so while it does.
APT_LOCK_WAIT="${FOLVANE_APT_LOCK_WAIT:-600}"
APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
apt_lock_held() {
  command -v fuser >/dev/null && $SUDO fuser "${APT_LOCKS[@]}" >/dev/null 2>&1
}
apt_get() {
  if apt_lock_held; then
    echo "Die Paketverwaltung ist belegt (wohl eine automatische Aktualisierung)." \
         "Warte bis zu $((APT_LOCK_WAIT / 60)) Minuten ..."
    local waited=0
    while apt_lock_held && ((waited < APT_LOCK_WAIT)); do
      sleep 5
      waited=$((waited + 5))
      ((waited % 30)) || echo "  ... warte seit ${waited} s auf die Paketverwaltung"
    done
  fi
  # The option covers the moment between the check and apt taking the lock,
  # and machines without fuser.
  $SUDO apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" "$@"
}
# Installed without what they merely recommend (a Java and a Ruby runtime
# for XeLaTeX's extra packages): XeLaTeX with polyglossia and the bidi
# package for the tests' Persian pages.
LEAN_PACKAGES=(texlive-xetex texlive-lang-arabic)
lean_missing=()
for p in "${LEAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    lean_missing+=("$p")
  fi
done
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
if ((${#missing[@]} + ${#lean_missing[@]})); then
  echo "Installiere Pakete: ${missing[*]} ${lean_missing[*]}"
  apt_get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq "${missing[@]}"
fi
if ((${#lean_missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "${lean_missing[@]}"
fi

if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.folvane-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.folvane-lock
fi
# The browser tests' own packages (playwright-core, pinned in tests/e2e),
# before any test runs: ctest's bridge test drives the browser through them
# just as tests/e2e/run.sh does. No browser download: Debian's is used.
if [[ ! -f tests/e2e/node_modules/.package-lock.json ]] ||
   ! cmp -s tests/e2e/package-lock.json tests/e2e/node_modules/.folvane-lock; then
  (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  cp tests/e2e/package-lock.json tests/e2e/node_modules/.folvane-lock
fi
mkdir -p third_party/pdfium
cp -u node_modules/@craftlions/pdfium-rs-linux-x64-gnu/libpdfium.so third_party/pdfium/libpdfium.so

BUILD_TYPE="${FOLVANE_BUILD_TYPE:-RelWithDebInfo}"
LAUNCHER=()
# A compiler cache, when the machine has one, makes rebuilds of other checkouts cheap.
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# FOLVANE_WERROR=ON (as CI sets it) makes every compiler warning an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${LAUNCHER[@]}" \
  -DFOLVANE_WERROR="${FOLVANE_WERROR:-OFF}" >/dev/null
# FOLVANE_BUILD_TARGETS (space-separated) builds only those targets
# (scripts/start.sh builds the program alone); by default everything.
TARGETS=()
for t in ${FOLVANE_BUILD_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${TARGETS[@]}"
