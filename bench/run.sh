#!/usr/bin/env bash
# `tavrin run -- true` (a throw-away box: create, run, remove) next to the
# same engine commands issued by a script, and next to the engine's own
# `run --rm IMAGE true`. Not a test: it only reports numbers. Goals: at most
# 1.05x the scripted calls, at most 3.5x the engine's `run --rm`.
#
#   bench/run.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Needs the test environment (tests/env/testenv.sh up); BENCH_IMAGE (default
# the test image, which stands in for the default template's image).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary run "${1:-}"
bin=$(realpath "$bin")
bench_testenv run
bench_need run hyperfine

runs=${RUN_BENCH_RUNS:-10}
image=docker.io/library/debian:bookworm-slim
work=$(mktemp -d)
export TAVRIN_HOME=$work/state
trap 'rm -rf "$work"' EXIT

# What one run asks of the engine, one after another: the three checks, the
# box's container, the shell probe, the command, the removal.
cat >"$work/scripted.sh" <<EOF2
#!/bin/sh
c=tavrin-runb-\$\$
$engine info >/dev/null
$engine inspect --type container --format '{{.State.Status}}' \$c >/dev/null 2>&1
$engine image inspect --format '{{.Id}}' $image >/dev/null
$engine run -d --name \$c --hostname runb --label tavrin.managed=1 --label tavrin-name=runb \\
  -e HOME=/data/home -e TAVRIN_BOX=runb -w /data/home $image sh -c 'mkdir -p /data/home && exec sleep 2147483647' >/dev/null
$engine exec \$c sh -c 'command -v bash >/dev/null 2>&1 && echo bash || echo sh' >/dev/null
$engine exec -w /data/home \$c true
$engine rm -f -v \$c >/dev/null
EOF2
chmod +x "$work/scripted.sh"

hyperfine --style basic -N --warmup 1 --runs "$runs" \
  -n "scripted engine calls" "$work/scripted.sh" \
  -n "tavrin run -- true" "$bin run -- true" \
  -n "$engine run --rm" "$engine run --rm $image true"
