#!/bin/sh
# Links a fuzz target that GCC compiled with Clang's libFuzzer: CMake hands
# over its link command, whose first word (GCC's driver) is replaced by
# Clang; GCC's sanitizer runtimes go first, as they require, and GCC's C++
# library is linked instead of Clang's.
#   link_with_libfuzzer.sh CLANG ASAN_RUNTIME UBSAN_RUNTIME LINK_COMMAND...
set -eu
clang="$1" asan="$2" ubsan="$3"
shift 4
exec "$clang" -fsanitize=fuzzer -Wl,--no-as-needed -nostdlib++ "$asan" "$ubsan" \
  "$@" -lstdc++
