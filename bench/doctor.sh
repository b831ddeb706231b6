#!/usr/bin/env bash
# `tavrin doctor` against the programs it runs, one after another from a
# shell: the engine's --version and info, and uname -sm, in one hyperfine run.
# Not a test: it only reports numbers. Goal: within 1.05x.
#
#   bench/doctor.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Settings: DOCTOR_BENCH_RUNS (default 20). Uses the test environment's engine
# (tests/env/testenv.sh up) and a private state directory.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "doctor" "${1:-}"
bin=$(realpath "$bin")

bench_testenv doctor
bench_need doctor hyperfine

runs=${DOCTOR_BENCH_RUNS:-20}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export TAVRIN_HOME=$home

out=$(mktemp)
hyperfine --style basic --warmup 3 --runs "$runs" --export-json "$out" \
  -n "tavrin doctor" "$bin doctor" \
  -n "bare" "$engine --version && $engine info && uname -sm" >&2

python3 - "$out" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
tool, bare = res["tavrin doctor"], res["bare"]
print(f"medians of {len(tool['times'])} runs: tavrin doctor {1000 * tool['median']:.1f} ms,"
      f" bare {1000 * bare['median']:.1f} ms, {tool['median'] / bare['median']:.2f}x")
PY
rm -f "$out"
