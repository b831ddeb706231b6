#!/usr/bin/env bash
# The cost of running a command in a box through tavrin, next to the engine
# doing the same exec by itself. Not a test: numbers depend on the machine, so
# this only reports them. Goals:
#   - `tavrin exec BOX -- true` within 1.3x of `<engine> exec tavrin-BOX true`
#     (a state read and the exec, nothing more);
#   - a captured exec of 100 MB of output: wall time within 1.2x of the bare
#     engine's exec;
#   - `exec BOX -- cat` of a 1 GiB file and `cat BOX` of a 2 GiB file: the
#     tool's own max RSS at most 16 MiB, and the exec's wall time within 1.1x
#     of the bare engine's exec writing to /dev/null (paired runs, with the
#     engine's exec into a pipe as the floor in the same rounds).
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

# Files of 1 GiB and 2 GiB in the box (EXEC_BENCH_GIB scales both), read in
# pairs with the bare engine: the tool's own peak RSS (not its children's,
# which /usr/bin/time would add) for `exec BOX -- cat` and `cat BOX`, and the
# wall time of the exec against the engine's exec writing to /dev/null.
gib=$(( ${EXEC_BENCH_GIB:-1} * 1024 * 1024 * 1024 ))
"$engine" exec "$container" sh -c "head -c $gib /dev/zero > /data/home/one; head -c $((2 * gib)) /dev/zero > /data/home/two"
echo
echo "== exec of cat of $gib bytes, in pairs"
# The engine's exec into a pipe that `cat` drains is the floor for any
# capture: the tool cannot take the output without the engine writing it into
# a pipe.
python3 "$bench_root/bench/paired.py" "${EXEC_BENCH_PAIRS:-5}" \
  "$engine exec" "$engine exec $container cat /data/home/one" \
  "tavrin exec" "$bin exec $box -- cat /data/home/one" \
  "$engine exec, into a pipe" "bash -c '$engine exec $container cat /data/home/one | cat >/dev/null'" \
  | tee "$work/one.txt" | grep -v '^{'
echo
echo "== cat of $((2 * gib)) bytes, in pairs"
python3 "$bench_root/bench/paired.py" "${EXEC_BENCH_PAIRS:-3}" \
  "$engine exec" "$engine exec $container cat /data/home/two" \
  "tavrin cat" "$bin cat $box /data/home/two" | tee "$work/two.txt" | grep -v '^{'

python3 - "$work/short.json" "$work/big.json" "$work/one.txt" "$work/two.txt" <<'PY'
import json, sys
def medians(path):
    return {r["command"]: r["median"] for r in json.load(open(path))["results"]}
def paired(path):
    return {d["name"]: d for d in (json.loads(l) for l in open(path) if l.startswith("{"))}
short, big = medians(sys.argv[1]), medians(sys.argv[2])
one, two = paired(sys.argv[3]), paired(sys.argv[4])
eng = next(k for k in short if k.endswith(" exec") and not k.startswith("tavrin"))
t, e = short["tavrin exec"], short[eng]
same = next(v for k, v in short.items() if "same vector" in k)
print(f"\nshort: tavrin {t*1000:.1f} ms, bare engine {e*1000:.1f} ms: {t/e:.2f}x "
      f"(goal <= 1.3x: {'ok' if t <= 1.3 * e else 'OVER'}); same in-box vector {same*1000:.1f} ms: {t/same:.2f}x")
bt, be = big["tavrin exec"], big[eng]
bp = next(v for k, v in big.items() if "pipe" in k)
print(f"100 MB: tavrin {bt:.2f} s, bare engine {be:.2f} s: {bt/be:.2f}x; engine into a pipe {bp:.2f} s: {bt/bp:.2f}x")
mib = 1024
ex, ct = one["tavrin exec"], two["tavrin cat"]
print(f"exec cat: max RSS {ex['peak_kib']/mib:.1f} MiB (goal <= 16 MiB: {'ok' if ex['peak_kib'] <= 16 * mib else 'OVER'}); "
      f"wall {ex['ratio']:.2f}x the bare engine (goal <= 1.1x: {'ok' if ex['ratio'] <= 1.1 else 'OVER'})")
floor = next(v for k, v in one.items() if "pipe" in k)
print(f"exec cat: own CPU {ex['cpu']:.2f} s; the engine into a pipe (same pairs) {floor['ratio']:.2f}x the bare engine, "
      f"the tool {ex['ratio'] / floor['ratio']:.2f}x that floor")
print(f"cat: max RSS {ct['peak_kib']/mib:.1f} MiB (goal <= 16 MiB: {'ok' if ct['peak_kib'] <= 16 * mib else 'OVER'}); "
      f"wall {ct['ratio']:.2f}x the bare engine, own CPU {ct['cpu']:.2f} s")
PY
