#!/usr/bin/env bash
# `tavrin push` and `tavrin pull` of a big tree of many files, next to the
# engine's own `cp` of the same tree, in one hyperfine run per direction, and
# the engine processes one small push starts, counted with strace. Not a test:
# it only reports numbers. Goals: push and pull within 1.1x of the bare engine
# cp (the tool adds a state read and a probe or a move, and moves no data of
# its own); a push starts three engine processes, a file or a folder to any
# destination (the state read, the cp to a private name in the box, and the
# move into place there).
#
#   bench/copies.sh [path/to/tavrin]   (default: build-release/tavrin, else build/tavrin)
#
# Settings: COPY_BENCH_MB (default 200) and COPY_BENCH_FILES (default 2000)
# for the tree, COPY_BENCH_RUNS (default 5). Needs the test environment's
# engine (tests/env/testenv.sh up). Makes one box of its own, in a private
# state directory, and removes both at the end.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary copies "${1:-}"
bin=$(realpath "$bin")
bench_testenv copies
bench_need copies hyperfine strace python3

mb=${COPY_BENCH_MB:-200}
files=${COPY_BENCH_FILES:-2000}
runs=${COPY_BENCH_RUNS:-5}
image=${BENCH_IMAGE:-localhost/testbox:latest}

box="bench-copies-$$"
# The box as the tool makes it: the keep-alive container and its record.
bench_box "$box" "$image"

# The tree: FILES files of equal size in folders of 100, random bytes.
size=$((mb * 1024 * 1024 / files))
python3 - "$work/tree" "$files" "$size" <<'PY'
import os, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
echo "== tree: $files files of $size bytes ($(du -sh "$work/tree" | cut -f1)), $engine, image $image"

# The same landing on both sides: the destination is missing before each run,
# so the tree becomes it (the tool probes it first, the engine just copies).
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/push.json" \
  --prepare "$engine exec $container rm -rf /data/in" \
  -n "$engine cp (push)" "$engine cp $work/tree $container:/data/in" \
  -n "tavrin push" "$bin push $box $work/tree /data/in"

"$bin" push "$box" "$work/tree" /data/src >/dev/null
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/pull.json" \
  --prepare "rm -rf $work/out" \
  -n "$engine cp (pull)" "$engine cp $container:/data/src $work/out" \
  -n "tavrin pull" "$bin pull $box /data/src $work/out"
# What landed is the tree, byte for byte.
rm -rf "$work/out"
"$bin" pull "$box" /data/src "$work/out" >/dev/null
diff -r "$work/tree" "$work/out" >/dev/null || { echo "copies: the pulled tree differs" >&2; exit 1; }

# Engine processes one command starts.
echo one > "$work/one.txt"
file_calls=$(bench_engine_calls "$bin" push "$box" "$work/one.txt")
dir_calls=$(bench_engine_calls "$bin" push "$box" "$work/tree/d000" /data/one-dir)

python3 - "$work/push.json" "$work/pull.json" "$file_calls" "$dir_calls" <<'PY'
import json, sys
def medians(path):
    return {r["command"]: r["median"] for r in json.load(open(path))["results"]}
for path, word in ((sys.argv[1], "push"), (sys.argv[2], "pull")):
    m = medians(path)
    t = m[f"tavrin {word}"]
    e = next(v for k, v in m.items() if not k.startswith("tavrin"))
    print(f"{word}: tavrin {t:.2f} s, bare engine cp {e:.2f} s: {t/e:.2f}x "
          f"(goal <= 1.1x: {'ok' if t <= 1.1 * e else 'OVER'})")
f, d = int(sys.argv[3]), int(sys.argv[4])
print(f"engine processes: one-file push {f} (goal 3: {'ok' if f == 3 else 'OFF'}), "
      f"folder push to a named destination {d} (goal 3: {'ok' if d == 3 else 'OFF'})")
PY
