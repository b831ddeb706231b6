#!/usr/bin/env bash
# The cost of running a command in a box through tavrin, next to the engine
# doing the same exec by itself. Not a test: numbers depend on the machine, so
# this only reports them. Goals:
#   - `tavrin exec BOX -- true` within 1.3x of `<engine> exec tavrin-BOX true`
#     (a state read and the exec, nothing more);
#   - a captured exec of 100 MB of output: max RSS under 2x the output size,
#     and wall time within 1.2x of the bare engine's exec.
#
#   bench/exec.sh [path/to/tavrin]     (default: build-release/tavrin, else build/tavrin)
#
# Runs against the engine of the current environment (TAVRIN_RUNTIME, and for
# podman its CONTAINERS_* settings: source the test env file first to use the
# test engine). Makes one box of its own from BENCH_IMAGE (default: the
# default template image), in a private state directory, and removes both.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "exec bench" "${1:-}"
bench_need "exec bench" hyperfine
[[ -x /usr/bin/time ]] || { echo "exec bench: /usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

engine=${TAVRIN_RUNTIME:-}
if [[ -z $engine ]]; then
  if command -v docker >/dev/null && docker info >/dev/null 2>&1; then engine=docker; else engine=podman; fi
fi
export TAVRIN_RUNTIME=$engine
image=${BENCH_IMAGE:-docker.io/library/debian:bookworm-slim}

box="bench-exec-$$"
# The box as the tool makes it: the keep-alive container and its record.
bench_box "$box" "$image"
shell=$box_shell
"$bin" exec "$box" -- true || { echo "exec bench: tavrin exec failed" >&2; exit 1; }

echo "== one short command ($engine, image $image)"
hyperfine -N --warmup 3 --runs 30 --export-json "$work/short.json" \
  -n "$engine exec" "$engine exec $container true" \
  -n "$engine exec, same vector" "$engine exec -w /data/home $container $shell -lc true" \
  -n "tavrin exec" "$bin exec $box -- true"

size=$((100 * 1024 * 1024))
echo
echo "== captured output of $size bytes"
# The bare engine twice: writing to /dev/null, and into a pipe that a reader
# drains, which is what any capture of its output has to pay for.
hyperfine -N --warmup 1 --runs 8 --export-json "$work/big.json" --output=null \
  -n "$engine exec" "$engine exec $container head -c $size /dev/zero" \
  -n "$engine exec, into a pipe" "bash -c '$engine exec $container head -c $size /dev/zero | cat >/dev/null'" \
  -n "tavrin exec" "$bin exec $box -- head -c $size /dev/zero"
/usr/bin/time -v "$bin" exec "$box" -- head -c "$size" /dev/zero 2>"$work/time.txt" >/dev/null
rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")

python3 - "$work/short.json" "$work/big.json" "$rss_kb" "$size" <<'PY'
import json, sys
def medians(path):
    return {r["command"]: r["median"] for r in json.load(open(path))["results"]}
short, big = medians(sys.argv[1]), medians(sys.argv[2])
rss = int(sys.argv[3]) * 1024
size = int(sys.argv[4])
eng = next(k for k in short if k.endswith(" exec") and not k.startswith("tavrin"))
t, e = short["tavrin exec"], short[eng]
same = next(v for k, v in short.items() if "same vector" in k)
print(f"\nshort: tavrin {t*1000:.1f} ms, bare engine {e*1000:.1f} ms: {t/e:.2f}x "
      f"(goal <= 1.3x: {'ok' if t <= 1.3 * e else 'OVER'}); same in-box vector {same*1000:.1f} ms: {t/same:.2f}x")
bt, be = big["tavrin exec"], big[eng]
bp = next(v for k, v in big.items() if "pipe" in k)
print(f"100 MB: tavrin {bt:.2f} s, bare engine {be:.2f} s: {bt/be:.2f}x "
      f"(goal <= 1.2x: {'ok' if bt <= 1.2 * be else 'OVER'}); engine into a pipe {bp:.2f} s: {bt/bp:.2f}x")
print(f"100 MB: max RSS {rss/2**20:.0f} MiB, {rss/size:.2f}x the output (goal < 2x: {'ok' if rss < 2 * size else 'OVER'})")
PY
