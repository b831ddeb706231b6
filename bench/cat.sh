#!/usr/bin/env bash
# `tavrin cat BOX FILE` next to the engine's own exec of cat and to
# `tavrin exec BOX -- cat FILE`, for one file of CAT_BENCH_MB (default 300)
# megabytes, in paired rounds (bench/paired.py), output to /dev/null. Not a
# test: it only reports. Goal: cat's wall time within 1.1x of the engine's
# exec of cat, as exec -- cat is.
#
#   bench/cat.sh [path/to/tavrin]     (default: build-release/tavrin, else build/tavrin)
#
# Runs against the engine of the current environment (source the test env
# file first to use the test engine). Makes one box of its own from
# BENCH_IMAGE (default the test environment's image), in a private state
# directory, and removes both.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "cat bench" "${1:-}"

engine=${TAVRIN_RUNTIME:-podman}
export TAVRIN_RUNTIME=$engine
image=${BENCH_IMAGE:-localhost/testbox:latest}
box="bench-cat-$$"
bench_box "$box" "$image"

size=$(( ${CAT_BENCH_MB:-300} * 1000 * 1000 ))
"$engine" exec "$container" sh -c "head -c $size /dev/urandom > /data/home/big"
"$bin" cat "$box" /data/home/big | cmp - <("$engine" exec "$container" cat /data/home/big) ||
  { echo "cat bench: cat gave other bytes" >&2; exit 1; }

echo "== $size bytes to /dev/null, in pairs ($engine)"
python3 "$bench_root/bench/paired.py" "${CAT_BENCH_PAIRS:-7}" \
  "$engine exec cat" "$engine exec $container cat /data/home/big" \
  "tavrin cat" "$bin cat $box /data/home/big" \
  "tavrin exec -- cat" "$bin exec $box -- cat /data/home/big" \
  | tee "$work/cat.txt" | grep -v '^{'

python3 - "$work/cat.txt" <<'PY'
import json, sys
runs = {d["name"]: d for d in (json.loads(l) for l in open(sys.argv[1]) if l.startswith("{"))}
cat, ex = runs["tavrin cat"], runs["tavrin exec -- cat"]
print(f"\ncat: {cat['ratio']:.2f}x the engine's exec (goal <= 1.1x: {'ok' if cat['ratio'] <= 1.1 else 'OVER'}), "
      f"own CPU {cat['cpu']:.2f} s, max RSS {cat['peak_kib'] / 1024:.1f} MiB; "
      f"exec -- cat {ex['ratio']:.2f}x, own CPU {ex['cpu']:.2f} s")
PY
