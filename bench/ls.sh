#!/usr/bin/env bash
# `tavrin ls` over many boxes against the engine's own listing of every
# container (`ps -a`), in one run with hyperfine, plus the number of engine
# processes one `ls` starts, counted with strace, at several numbers of boxes.
# `ls --json` and `usage` are timed beside them. Not a test: it only reports
# numbers. Goal: one engine process whatever the number of boxes (none for the
# JSON form), and at most 1.5x `ps -a` at 100 boxes.
#
#   bench/ls.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Settings: LS_BENCH_BOXES (the numbers of boxes, default "10 30 100"),
# LS_BENCH_RUNS (default 10). Needs the
# test environment's engine (tests/env/testenv.sh up). The boxes are made with
# `tavrin create` in a private state directory and removed at the end, by name.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "ls" "${1:-}"
bin=$(realpath "$bin")

bench_testenv ls
bench_need ls hyperfine strace

sizes=(${LS_BENCH_BOXES:-10 30 100})
runs=${LS_BENCH_RUNS:-10}
image=${BENCH_IMAGE:-localhost/testbox:latest}

home=$(mktemp -d)
export TAVRIN_HOME=$home
prefix=lsb-$$
names=()
results=$(mktemp)
cleanup() {
  for n in "${names[@]}"; do "$engine" rm -f -v "tavrin-$n" >/dev/null 2>&1 || true; done
  rm -rf "$home" "$results"
}
trap cleanup EXIT

for boxes in "${sizes[@]}"; do
  new=()
  for ((i = ${#names[@]}; i < boxes; i++)); do new+=("$prefix-$i"); done
  names+=("${new[@]}")
  echo "ls: making ${#new[@]} more boxes ($boxes in all)" >&2
  ((${#new[@]})) && printf '%s\n' "${new[@]}" |
    xargs -P 4 -I{} "$bin" create --name {} --image "$image" --no-wait >/dev/null
  listed=$("$bin" ls | tail -n +2 | wc -l)
  [[ $listed -eq $boxes ]] || { echo "ls: expected $boxes rows, got $listed" >&2; exit 1; }
  total=$("$engine" ps -a -q | wc -l)
  ls_calls=$(bench_engine_calls "$bin" ls)
  json_calls=$(bench_engine_calls "$bin" ls --json)
  usage_calls=$(bench_engine_calls "$bin" usage)

  out=$(mktemp)
  hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$out" \
    -n "tavrin ls" "$bin ls" \
    -n "tavrin ls --json" "$bin ls --json" \
    -n "tavrin usage" "$bin usage" \
    -n "$engine ps -a" "$engine ps -a" >&2
  python3 - "$out" "$boxes" "$total" "$ls_calls" "$json_calls" "$usage_calls" "$engine" "$results" <<'PY'
import json, sys
path, boxes, total, ls_calls, json_calls, usage_calls, engine, results = sys.argv[1:9]
boxes = int(boxes)
res = {r["command"]: r for r in json.load(open(path))["results"]}
ps = res[f"{engine} ps -a"]["median"]
print(f"{boxes} boxes ({total} containers on the engine); medians of {len(res['tavrin ls']['times'])} runs")
for name, r in res.items():
    print(f"  {name:18s} {1000 * r['median']:8.1f} ms  ({1000 * r['min']:.1f}..{1000 * r['max']:.1f})"
          f"  {r['median'] / ps:5.2f}x {engine} ps -a")
print("engine processes started:")
for name, n in (("tavrin ls", ls_calls), ("tavrin ls --json", json_calls), ("tavrin usage", usage_calls)):
    print(f"  {name:18s} {int(n):4d}")
with open(results, "a") as f:
    f.write(json.dumps({"boxes": boxes, **{k: v["median"] for k, v in res.items()}}) + "\n")
PY
  rm -f "$out"
done

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
if len(rows) > 1:
    print("growth per box (first to last size):")
    a, b = rows[0], rows[-1]
    for k in a:
        if k != "boxes":
            print(f"  {k:18s} {1000 * (b[k] - a[k]) / (b['boxes'] - a['boxes']):7.2f} ms")
PY
