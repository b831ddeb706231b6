#!/usr/bin/env bash
# `tavrin ps`, `tavrin metrics` and `tavrin disk` of one running box against
# the bare engine commands each one runs, in one hyperfine run:
#   ps:      inspect (the state read), then top
#   metrics: stats --no-stream --format {{json .}}
#   disk:    inspect (the usability test), then exec ... df
# Not a test: it only reports numbers. Goal: each within 1.05x of its bare
# commands.
#
#   bench/views.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Settings: VIEWS_BENCH_RUNS (default 20). Needs the test environment's engine
# (tests/env/testenv.sh up). The box (container and record, in a private state
# directory) is made past the tool and removed at the end.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "views" "${1:-}"
bin=$(realpath "$bin")

bench_testenv views
bench_need views hyperfine

runs=${VIEWS_BENCH_RUNS:-20}
box=views-$$
bench_box "$box" "${BENCH_IMAGE:-localhost/testbox:latest}"
c=$container
state="$engine inspect --type container --format '{{.State.Status}}' $c"

out=$(mktemp)
hyperfine --style basic --warmup 3 --runs "$runs" --export-json "$out" \
  -n "tavrin ps" "$bin ps $box" \
  -n "bare ps" "$state && $engine top $c" \
  -n "tavrin metrics" "$bin metrics $box" \
  -n "bare metrics" "$engine stats --no-stream --format '{{json .}}' $c" \
  -n "tavrin disk" "$bin disk $box" \
  -n "bare disk" "$state && $engine exec $c sh -c 'df -P / /data 2>/dev/null'" >&2

python3 - "$out" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print(f"one running box; medians of {len(res['tavrin ps']['times'])} runs")
for view in ("ps", "metrics", "disk"):
    tool, bare = res[f"tavrin {view}"], res[f"bare {view}"]
    print(f"  {view:8s} tavrin {1000 * tool['median']:7.1f} ms   bare {1000 * bare['median']:7.1f} ms"
          f"   {tool['median'] / bare['median']:5.2f}x")
PY
rm -f "$out"
