#!/usr/bin/env bash
# The cost of snapshots through tavrin next to the engine doing the same work
# by itself, in one hyperfine run each. Not a test: numbers depend on the
# machine, so this only reports them. Goals:
#   - `tavrin snapshot save BOX` of a box holding 200 MB within 1.15x of the
#     engine's own `commit` with the same --change words (tavrin adds the
#     state read and the environment read);
#   - `tavrin snapshot restore BOX --yes` within 1.2x of the engine's `rm -f`
#     plus `run` with the same arguments (tavrin adds the image check).
#
#   bench/snapshot.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
# Settings: BENCH_RUNS (default 5), BENCH_MB (default 200), BENCH_IMAGE
# (default localhost/testbox:latest, the test environment's image). Uses the
# test environment's engine; makes one box in a private state directory and
# removes it, its snapshot images and the state directory at the end.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "snapshot bench" "${1:-}"
bench_need "snapshot bench" hyperfine python3
bench_testenv "snapshot bench"

runs=${BENCH_RUNS:-5}
mb=${BENCH_MB:-200}
image=${BENCH_IMAGE:-localhost/testbox:latest}
work=$(mktemp -d)
export TAVRIN_HOME=$work/state
box=bench-snap-$$
container=tavrin-$box
snap=bench-$$
bare=localhost/bench-bare-$$:latest
cleanup() {
  "$engine" rm -f -v "$container" >/dev/null 2>&1 || true
  "$engine" image rm -f "tavrin-snap-$snap:latest" "$bare" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A box with one secret, so the save blanks one variable, and the given
# amount of data that does not compress.
printf %s bench-secret | "$bin" secrets set TOK >/dev/null
"$bin" create --name "$box" --image "$image" --secrets TOK --env MODE=bench --no-wait >/dev/null
"$engine" exec "$container" sh -c "head -c $((mb * 1024 * 1024)) /dev/urandom > /data/home/big"

# Before each run both images go: the engine writes a layer it already holds
# much faster, which would favour whichever command runs second.
echo "== snapshot save of a box holding $mb MB ($engine)"
clear_images="sh -c 'rm -f $TAVRIN_HOME/snapshots/$snap.json; $engine image rm -f tavrin-snap-$snap:latest $bare >/dev/null 2>&1; true'"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/save.json" --prepare "$clear_images" \
  -n "tavrin snapshot save" "$bin snapshot save $box --name $snap" \
  -n "$engine commit" "$engine commit --change 'ENV TOK=' $container $bare"

# The run's arguments exactly as restore builds them (no secrets file: the
# engine reads one in no time, and a bare script cannot stage it the same way).
"$bin" secrets select "$box" none >/dev/null
run_args="run -d --name $container --hostname $box --label tavrin.managed=1 --label tavrin-name=$box"
run_args+=" -e HOME=/data/home -e TAVRIN_BOX=$box -e MODE=bench tavrin-snap-$snap:latest"
"$bin" snapshot save "$box" --name "$snap" >/dev/null 2>&1
echo
echo "== snapshot restore ($engine)"
hyperfine --warmup 1 --runs "$((runs * 2))" --export-json "$work/restore.json" \
  -n "tavrin snapshot restore" "$bin snapshot restore $box --yes" \
  -n "$engine rm -f + run" "sh -c '$engine rm -f -v $container >/dev/null && $engine $run_args sh -c \"mkdir -p /data/home && exec sleep 2147483647\" >/dev/null'"

python3 - "$work/save.json" "$work/restore.json" <<'PY'
import json, sys
def pair(path):
    r = json.load(open(path))["results"]
    return r[0]["median"], r[1]["median"]
for label, path, goal in (("save", sys.argv[1], 1.15), ("restore", sys.argv[2], 1.2)):
    t, e = pair(path)
    print(f"{label}: tavrin {t*1000:.0f} ms, bare engine {e*1000:.0f} ms: {t/e:.2f}x "
          f"(goal <= {goal}x): {'ok' if t / e <= goal else 'OVER'}")
PY
