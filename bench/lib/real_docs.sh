# Real documents for the comparison scripts in bench/, sourced by them:
#   SOURCE2E     source2e.pdf of texlive-latex-base-doc (1,221 pages, object
#                streams)
#   INTERFACE3   interface3.pdf of the same package (the expl3 interfaces)
#   MANUALS_2000, MANUALS_20000
#                the package's manuals concatenated with
#                `qpdf --empty --pages` to 2,000 and 20,000 pages
#   MIXED_20000  every PDF under /usr/share/doc (some 300 different manuals
#                and papers) concatenated in turn to 20,000 pages: few
#                objects shared, so a file several times the size of
#                MANUALS_20000
# The concatenations are kept in $FOLVANE_BENCH_DOCS (default
# build/bench-docs) and made again only when missing. Call `real_docs_prepare` before use.
# Expects ROOT (the checkout) to be set.

MANUALS=/usr/share/doc/texlive-doc/latex/base
SOURCE2E="$MANUALS/source2e.pdf"
INTERFACE3=/usr/share/doc/texlive-doc/latex/l3kernel/interface3.pdf
DOCS="${FOLVANE_BENCH_DOCS:-$ROOT/build/bench-docs}"
MANUALS_2000="$DOCS/manuals-2000.pdf"
MANUALS_20000="$DOCS/manuals-20000.pdf"
MIXED_20000="$DOCS/mixed-20000.pdf"

# A readable copy of a documentation file that Debian may ship compressed.
real_docs_plain() {
  local f="$1"
  if [[ -f "$f" ]]; then
    echo "$f"
  elif [[ -f "$f.gz" ]]; then
    local out
    out="$DOCS/$(basename "$f")"
    [[ -f "$out" ]] || gunzip -c "$f.gz" >"$out"
    echo "$out"
  else
    return 1
  fi
}

# `count` pages from the package's manuals (or from the files given after
# `out`), in turn, written to `out` (the order of the browser tests'
# concatenation).
real_docs_concatenate() {
  local count="$1" out="$2"
  shift 2
  [[ -f "$out" ]] && return
  local files=("$@")
  ((${#files[@]})) || files=("$SOURCE2E" "$MANUALS"/*.pdf)
  local args=() total=0 f n
  while ((total < count)); do
    for f in "${files[@]}"; do
      # Files qpdf reads only with warnings (exit 3) are left out.
      n="$(qpdf --show-npages "$f" 2>/dev/null)" || n=0
      ((n > 0)) || continue
      if ((total + n >= count)); then
        args+=("$f" "1-$((count - total))")
        total=$count
        break
      fi
      args+=("$f")
      total=$((total + n))
    done
  done
  echo "erzeuge $out ($count Seiten)" >&2
  LC_ALL=C qpdf --empty --no-warn --warning-exit-0 --pages "${args[@]}" -- "$out.tmp"
  mv "$out.tmp" "$out"
}

real_docs_prepare() {
  command -v qpdf >/dev/null || { echo "fehlt: qpdf" >&2; return 1; }
  [[ -f "$SOURCE2E" ]] ||
    { echo "fehlt: $SOURCE2E (apt-get install texlive-latex-base-doc)" >&2; return 1; }
  mkdir -p "$DOCS"
  INTERFACE3="$(real_docs_plain "$INTERFACE3")" ||
    { echo "fehlt: interface3.pdf (texlive-latex-base-doc)" >&2; return 1; }
  # The manuals in the browser tests' order (LC_ALL=C glob).
  local LC_ALL=C
  real_docs_concatenate 2000 "$MANUALS_2000"
  real_docs_concatenate 20000 "$MANUALS_20000"
}

# MIXED_20000, made on first use (it takes some minutes).
real_docs_prepare_mixed() {
  local LC_ALL=C files
  mapfile -t files < <(find /usr/share/doc -name '*.pdf' -type f | sort)
  real_docs_concatenate 20000 "$MIXED_20000" "${files[@]}"
}

real_docs_pages() { qpdf --show-npages "$1"; }

# The ten manuals a merge is measured on (texlive's documentation, valgrind's
# and nettle's manuals, 6,737 pages), as plain files in `dir` (Debian ships
# some compressed): their paths in TEN_MANUALS.
real_docs_ten_manuals() {
  local dir="$1" n f
  TEN_MANUALS=()
  for n in source3 source2e hyperref valgrind_manual interface3 luatex babel \
    babelbib nettle l3backend-code; do
    f="$(find /usr/share/doc /usr/share/texlive -name "$n.pdf" -o -name "$n.pdf.gz" 2>/dev/null | head -1)"
    [[ -n "$f" ]] || { echo "fehlt: $n.pdf" >&2; return 1; }
    case "$f" in
      *.gz) zcat "$f" >"$dir/$n.pdf" ;;
      *) cp "$f" "$dir/$n.pdf" ;;
    esac
    TEN_MANUALS+=("$dir/$n.pdf")
  done
}

# command... -> "milliseconds peak_MB": the best time of $ROUNDS runs and the
# largest peak; files $TMP/out* are removed before each run, the output
# goes to $TMP/last.txt.
measure() {
  local best="" peak=0 secs kb ms
  for ((r = 0; r < ROUNDS; r++)); do
    rm -f "$TMP"/out*
    /usr/bin/time -f '%e %M' -o "$TMP/time.txt" "$@" >"$TMP/last.txt" 2>"$TMP/err.txt" ||
      { echo "fehlgeschlagen: $*" >&2; cat "$TMP/err.txt" >&2; exit 1; }
    read -r secs kb <"$TMP/time.txt"
    ms=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000 }')
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
    ((kb > peak)) && peak=$kb
  done
  echo "$best $((peak / 1024))"
}
