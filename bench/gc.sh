#!/usr/bin/env bash
# `tavrin gc --dry-run` over many boxes with idle limits (none of them due, so
# each costs one state read) against the same number of bare engine state
# reads (`inspect --format {{.State.Status}}`) issued one after another, in one
# hyperfine run; plus the number of engine processes one gc starts, counted
# with strace. Not a test: it only reports numbers. Goal: within 1.1x of the
# bare reads, with one engine process per box.
#
#   bench/gc.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Settings: GC_BENCH_BOXES (default 50), GC_BENCH_RUNS (default 10). Needs the
# test environment's engine (tests/env/testenv.sh up). The boxes are made with
# `tavrin create` in a private state directory and removed at the end, by name.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "gc" "${1:-}"
bin=$(realpath "$bin")

bench_testenv gc
bench_need gc hyperfine strace

boxes=${GC_BENCH_BOXES:-50}
runs=${GC_BENCH_RUNS:-10}

# The default idle limit (30 minutes) and a fresh last use: every box is asked
# about, none is paused.
bench_boxes gc "$boxes"
report=$("$bin" gc --dry-run)
[[ $report == "nothing to do" ]] || { echo "gc: expected nothing to do, got: $report" >&2; exit 1; }

# The bare reads, the same engine command gc runs, one box after another.
bare=$(mktemp)
{
  echo "#!/bin/sh"
  for n in "${names[@]}"; do
    echo "$engine inspect --type container --format '{{.State.Status}}' tavrin-$n >/dev/null"
  done
} >"$bare"
chmod +x "$bare"

calls=$(bench_engine_calls "$bin" gc --dry-run)

out=$(mktemp)
hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$out" \
  -n "tavrin gc --dry-run" "$bin gc --dry-run" \
  -n "$boxes x $engine inspect" "$bare" >&2

python3 - "$out" "$boxes" "$calls" "$engine" <<'PY'
import json, sys
path, boxes, calls, engine = sys.argv[1:5]
boxes = int(boxes)
res = {r["command"]: r for r in json.load(open(path))["results"]}
base = res[f"{boxes} x {engine} inspect"]["median"]
print(f"{boxes} boxes with idle limits; medians of {len(res['tavrin gc --dry-run']['times'])} runs")
for name, r in res.items():
    print(f"  {name:24s} {1000 * r['median']:8.1f} ms  ({1000 * r['min']:.1f}..{1000 * r['max']:.1f})"
          f"  {r['median'] / base:5.2f}x")
print(f"engine processes started by one gc: {int(calls)} ({int(calls) / boxes:.2f} per box)")
PY
rm -f "$out" "$bare"
