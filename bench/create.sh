#!/usr/bin/env bash
# Time of `tavrin create` for a box from a local image against the engine's
# own time for the same work, in one run:
#   - tool:     tavrin create --name N --image IMAGE --no-wait
#   - engine:   the engine commands create runs, issued one after another from
#               here (info, container inspect, image inspect, run with the same
#               arguments, the shell probe)
#   - run only: the engine's run with the same arguments alone
# The tool asks the engine check while it makes the container, so it can take
# less than the same commands one after another; the goal is at most 3.5 times
# the run alone.
# Not a test: numbers depend on the machine, so this only reports them.
#
#   bench/create.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
# Settings: BENCH_RUNS (default 10), BENCH_IMAGE (default localhost/testbox:latest,
# the test environment's image; source its env file first, as scripts/test does).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "create" "${1:-}"

runs=${BENCH_RUNS:-10}
image=${BENCH_IMAGE:-localhost/testbox:latest}
engine=${TAVRIN_RUNTIME:-podman}
"$engine" image inspect --format '{{.Id}}' "$image" >/dev/null 2>&1 ||
  { echo "create: the engine ($engine) has no image $image; set BENCH_IMAGE or source the test env" >&2; exit 1; }

home=$(mktemp -d)
export TAVRIN_HOME=$home
prefix=bench-$$
names=()
cleanup() {
  for n in "${names[@]}"; do "$engine" rm -f -v "tavrin-$n" >/dev/null 2>&1 || true; done
  rm -rf "$home"
}
trap cleanup EXIT

# The run's arguments exactly as the tool builds them (without --cgroups, which
# it adds only on hosts whose cgroup v2 lacks the pids controller).
run_args() {
  local n=$1
  local extra=()
  if [[ $engine == podman && -r /sys/fs/cgroup/cgroup.controllers ]] &&
    ! grep -q pids /sys/fs/cgroup/cgroup.controllers; then
    extra=(--cgroups=disabled)
  fi
  printf '%s\n' run -d --name "tavrin-$n" "${extra[@]}" --hostname "$n" --label tavrin.managed=1 \
    --label "tavrin-name=$n" -e HOME=/data/home -e "TAVRIN_BOX=$n" "$image" \
    sh -c 'mkdir -p /data/home && exec sleep 2147483647'
}

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds

tool_us=() engine_us=() run_us=()
for ((i = 0; i < runs; i++)); do
  # tool
  n=$prefix-t$i; names+=("$n")
  t0=$(now)
  "$bin" create --name "$n" --image "$image" --no-wait >/dev/null
  tool_us+=($(($(now) - t0)))
  "$engine" rm -f -v "tavrin-$n" >/dev/null

  # the same engine commands, one after another
  n=$prefix-e$i; names+=("$n")
  mapfile -t args < <(run_args "$n")
  t0=$(now)
  "$engine" info >/dev/null
  "$engine" inspect --type container --format '{{.State.Status}}' "tavrin-$n" >/dev/null 2>&1 || true
  "$engine" image inspect --format '{{.Id}}' "$image" >/dev/null
  "$engine" "${args[@]}" >/dev/null
  "$engine" exec "tavrin-$n" sh -c 'command -v bash >/dev/null 2>&1 && echo bash || echo sh' >/dev/null
  engine_us+=($(($(now) - t0)))
  "$engine" rm -f -v "tavrin-$n" >/dev/null

  # the run alone
  n=$prefix-r$i; names+=("$n")
  mapfile -t args < <(run_args "$n")
  t0=$(now)
  "$engine" "${args[@]}" >/dev/null
  run_us+=($(($(now) - t0)))
  "$engine" rm -f -v "tavrin-$n" >/dev/null
done

python3 - "${tool_us[*]}" "${engine_us[*]}" "${run_us[*]}" <<'PY'
import statistics, sys
tool, eng, run = ([int(x) / 1000 for x in a.split()] for a in sys.argv[1:4])
m = statistics.median
t, e, r = m(tool), m(eng), m(run)
print(f"runs: {len(tool)} each (median, min..max in ms)")
print(f"  tavrin create        {t:8.1f}  ({min(tool):.1f}..{max(tool):.1f})")
print(f"  same engine commands {e:8.1f}  ({min(eng):.1f}..{max(eng):.1f})")
print(f"  engine run alone     {r:8.1f}  ({min(run):.1f}..{max(run):.1f})")
print(f"create / run alone {t / r:.2f}x (goal at most 3.5x): {'ok' if t <= 3.5 * r else 'OVER'}")
print(f"create / same engine commands {t / e:.2f}x")
PY
