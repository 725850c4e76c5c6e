#!/usr/bin/env bash
# What a user does with each file whose readers part ways on what page 1
# draws, where one of them takes a stream of 2 MB that inflates to 2 GiB
# (bench_hostile_files): open and render page 1 at 1000 px, open and search
# (every page's text), open and compress; each in a fresh process through
# the command layer (bench_real_tasks), its wall time and peak memory as the
# system counts them (/usr/bin/time), and whether it answered or refused.
#
#   bench/hostile_files.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
export FOLVANE_LOG=off
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
for tool in bench_hostile_files bench_real_tasks; do
  [[ -x "$BUILD/bench/$tool" ]] || {
    echo "fehlt: $BUILD/bench/$tool (cmake --build build --target $tool)" >&2
    exit 1
  }
done
"$BUILD/bench/bench_hostile_files" "$TMP/files" > "$TMP/names"
printf '%-52s %-8s %8s %9s  %s\n' Datei Aktion Sekunden "Spitze MB" Ergebnis
while read -r file name; do
  for action in render search compress; do
    case $action in
      render) args=(render "$TMP/files/$file" 0 1 1000) ;;
      search) args=(search "$TMP/files/$file" Seite) ;;
      compress) args=(compress "$TMP/files/$file" balanced "$TMP/out.pdf") ;;
    esac
    if /usr/bin/time -f '%e %M' -o "$TMP/time" \
        "$BUILD/bench/bench_real_tasks" "${args[@]}" > "$TMP/out" 2> "$TMP/err"; then
      result="beantwortet"
    else
      result="abgelehnt: $(tail -n 1 "$TMP/err" | cut -c1-70)"
    fi
    read -r seconds kb < <(tail -n 1 "$TMP/time")
    printf '%-52s %-8s %8s %9d  %s\n' "$name" "$action" "$seconds" \
      $((kb / 1024)) "$result"
  done
done < "$TMP/names"
