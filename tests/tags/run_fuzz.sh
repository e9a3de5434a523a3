#!/usr/bin/env bash
# Builds the ID3v2 fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into <build dir>/fuzz and runs it over the seed
# corpus for a short while. Exits non-zero when the fuzzer finds a crash, a
# leak, a hang or a broken write (the target aborts on those).
#
#   tests/tags/run_fuzz.sh <build dir> [seconds, default 20]
#
# Running longer by hand, e.g. an hour on four cores:
#   tests/tags/run_fuzz.sh /tmp/build 1        # builds the binary
#   cd /tmp/build/fuzz && ./fuzz_id3v2 -max_total_time=3600 -jobs=4 -workers=4 \
#       corpus /path/to/tests/tags/fuzz_corpus
# New inputs gather in <build dir>/fuzz/corpus. A finding is saved as
# crash-<hash> (or leak-, timeout-, oom-) in the current folder; replay it
# with ./fuzz_id3v2 crash-<hash>, and add the smallest file that shows it to
# the seeds once it is fixed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(mkdir -p "${1:?usage: run_fuzz.sh <build dir> [seconds]}" && cd "$1" && pwd)
seconds=${2:-20}
out="$build/fuzz"
bin="$out/fuzz_id3v2"
sources=("$here/fuzz_id3v2.cpp" "$top/src/tags/ID3V2_kv.cpp" "$top/src/fileio/AtomicFile.cpp")
headers=("$top/src/tags/ID3V2_kv.h" "$top/src/fileio/AtomicFile.h" "$top/src/core/Classes_kv.h"
  "$top/src/core/Messages_kv.h")

mkdir -p "$out/corpus"
stale=0
[ -x "$bin" ] || stale=1
for f in "${sources[@]}" "${headers[@]}" "$0"; do
  [ "$f" -nt "$bin" ] && stale=1
done
if [ "$stale" = 1 ]; then
  echo "building $bin"
  # shellcheck disable=SC2046
  clang++ -std=c++20 -g -O1 -fPIC -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/src" $(pkg-config --cflags Qt6Core Qt6Gui) \
    "${sources[@]}" -o "$bin.new" \
    $(pkg-config --libs Qt6Core Qt6Gui) -lz
  mv "$bin.new" "$bin"
fi

cd "$out"
export QT_QPA_PLATFORM=offscreen
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  corpus "$here/fuzz_corpus"
