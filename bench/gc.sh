#!/usr/bin/env bash
# `tavrin gc --dry-run` and `tavrin gc` over many boxes with idle limits, none
# of them due, against the engine's own listing of every container (`ps -a`),
# in paired rounds (bench/paired.py) at each size; plus the number of engine
# processes one gc starts, counted with strace. Not a test: it only reports
# numbers. Goal: at most 1.5x `ps -a` at every size, one engine process per
# pass with nothing due.
#
#   bench/gc.sh [path/to/tavrin [path/to/other/tavrin]]
#       (default: build-release/tavrin, else build/tavrin)
#
# A second binary (say, the one before a change) is timed in the same rounds
# over the same boxes. Settings: GC_BENCH_SIZES (default "10 100 300", the
# boxes are made once and added to from size to size), GC_BENCH_RUNS (rounds
# per size, default 7), GC_BENCH_OTHER_UPTO (the largest size at which the
# second binary is timed too; a gc that reads each box on its own takes many
# seconds a run at 300 boxes). Needs the test environment's engine
# (tests/env/testenv.sh up; TAVRIN_RUNTIME picks podman or docker). The boxes
# are made with `tavrin create` in a private state directory and removed at
# the end, by name.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "gc" "${1:-}"
bin=$(realpath "$bin")
other=
if [[ -n ${2:-} ]]; then
  [[ -x $2 ]] || { echo "gc: $2 is no program" >&2; exit 1; }
  other=$(realpath "$2")
fi

bench_testenv gc
bench_need gc strace python3

sizes=${GC_BENCH_SIZES:-10 100 300}
runs=${GC_BENCH_RUNS:-7}
other_upto=${GC_BENCH_OTHER_UPTO:-1000000}
image=${BENCH_IMAGE:-localhost/testbox:latest}
paired="$bench_root/bench/paired.py"

bench_home=$(mktemp -d)
export TAVRIN_HOME=$bench_home
names=()
trap bench_boxes_cleanup EXIT

# Adds boxes up to COUNT, 4 at a time, with the default idle limit (30
# minutes) and a fresh last use: every box has its state asked about, none is
# paused.
grow_to() {
  local count=$1 i more=()
  for ((i = ${#names[@]}; i < count; i++)); do more+=("gc-$$-$i"); done
  ((${#more[@]})) || return 0
  names+=("${more[@]}")
  echo "gc: making ${#more[@]} boxes (${#names[@]} in all)" >&2
  printf '%s\n' "${more[@]}" |
    xargs -P 4 -I{} "$bin" create --name {} --image "$image" --no-wait >/dev/null
}

echo "engine $engine, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs rounds per size"
for size in $sizes; do
  grow_to "$size"
  both=$other
  ((size <= other_upto)) || both=
  for b in "$bin" $both; do
    report=$("$b" gc --dry-run)
    [[ $report == "nothing to do" ]] || { echo "gc: expected nothing to do, got: $report" >&2; exit 1; }
  done
  echo
  echo "$size boxes (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for b in "$bin" $both; do
    echo "  engine processes: $(bench_engine_calls "$b" gc --dry-run) per gc --dry-run," \
      "$(bench_engine_calls "$b" gc) per gc  ($b)"
  done
  commands=("$engine ps -a" "$engine ps -a" "gc --dry-run" "$bin gc --dry-run" "gc" "$bin gc")
  [[ -n $both ]] && commands+=("other gc --dry-run" "$other gc --dry-run" "other gc" "$other gc")
  python3 "$paired" "$runs" "${commands[@]}" | grep -v '^{'
done
echo
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
