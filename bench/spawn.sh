#!/usr/bin/env bash
# How this machine's cores serve the end-to-end suite: the same work done by
# 1, 2, 4, ... copies at once, for work that only computes, for work that
# makes and ends processes, and for engine calls. The suite's cost is mostly
# the last two (every engine call starts a Go program, and podman's start
# conmon and runc too), so where process making does not spread over the
# cores, more cores do not make the suite quicker. Not a test: it only
# reports numbers.
#
#   bench/spawn.sh
#
# Settings: SPAWN_BENCH_COPIES (default "1 2 4 8", capped at the cores this
# process may use), SPAWN_BENCH_SPAWNS (processes per copy, default 200),
# SPAWN_BENCH_CALLS (engine calls in all, default 24). The engine rows run
# when a test env file is sourced (tests/env/testenv.sh up); they only list.
set -euo pipefail

cores=$(nproc)
read -r -a copies <<<"${SPAWN_BENCH_COPIES:-1 2 4 8}"
spawns=${SPAWN_BENCH_SPAWNS:-200}
calls=${SPAWN_BENCH_CALLS:-24}

# at_once N COMMAND: runs COMMAND N times side by side; prints wall, user and
# system seconds of the whole.
at_once() {
  local n=$1
  shift
  TIMEFORMAT='%R %U %S'
  { time {
    local i
    for ((i = 0; i < n; i++)); do "$@" & done
    wait
  }; } 2>&1
}

compute() { head -c 300000000 /dev/zero | sha256sum >/dev/null; }
make_processes() {
  local i
  for ((i = 0; i < spawns; i++)); do /bin/true; done
}
engine_calls() {
  local i
  for ((i = 0; i < calls / $1; i++)); do "$TAVRIN_RUNTIME" ps -a >/dev/null; done
}

echo "cores: $cores"
printf '%-44s %7s %9s %9s %9s\n' "work" copies wall user system
for n in "${copies[@]}"; do
  ((n <= cores)) || continue
  read -r wall user sys < <(at_once "$n" compute)
  printf '%-44s %7s %8ss %8ss %8ss\n' "sha256 of 300 MB each (computing)" "$n" "$wall" "$user" "$sys"
done
for n in "${copies[@]}"; do
  ((n <= cores)) || continue
  read -r wall user sys < <(at_once "$n" make_processes)
  printf '%-44s %7s %8ss %8ss %8ss\n' "$spawns runs of /bin/true each (processes)" "$n" "$wall" "$user" "$sys"
done
if [[ -n ${TAVRIN_RUNTIME:-} ]] && command -v "$TAVRIN_RUNTIME" >/dev/null; then
  for n in "${copies[@]}"; do
    ((n <= cores && calls % n == 0)) || continue
    read -r wall user sys < <(at_once "$n" engine_calls "$n")
    printf '%-44s %7s %8ss %8ss %8ss\n' "$calls '$TAVRIN_RUNTIME ps -a' in all" "$n" "$wall" "$user" "$sys"
  done
else
  echo "(no engine rows: source a test env file first)"
fi
