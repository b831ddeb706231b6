#!/usr/bin/env bash
# tests/fuzz/run.sh BUILD_DIR [SECONDS]: builds the libFuzzer target of the
# daemon's line readers with clang, against the core library that BUILD_DIR
# holds (build it first), and runs it for SECONDS (default 60). The corpus it
# grows stays in BUILD_DIR/fuzz. Needs clang++ with libFuzzer.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
out=$build/fuzz
mkdir -p "$out/corpus"

json_lib=$(find /usr/lib /usr/local/lib -name 'libboost_json.a' -print -quit 2>/dev/null)
[[ -n $json_lib ]] || { echo "fuzz: libboost_json.a not found" >&2; exit 1; }

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_JSON_NO_LIB -DBOOST_ASIO_SEPARATE_COMPILATION -I"$root/src" \
  "$root/tests/fuzz/line_readers_fuzz.cpp" "$root/src/remote/wire.cpp" \
  "$build/libtavrin_core.a" "$json_lib" -lpthread -o "$out/line_readers_fuzz"

"$out/line_readers_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  "$out/corpus" "$root/tests/fuzz/seeds"
