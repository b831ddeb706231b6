#!/usr/bin/env bash
# Background jobs through tavrin next to the same engine commands issued by a
# script. Not a test: it only reports numbers. Goals:
#   - `tavrin exec BOX --background -- true` within 1.10x of its engine calls
#     scripted (state read, mkdir, cp of the script, exec -d, one pid read
#     100 ms later);
#   - `tavrin jobs ls BOX` of 20 jobs within 1.10x of 20 engine reads of
#     their exit files (plus the state read);
#   - `tavrin jobs logs BOX JOB --follow` of a finished 100 MB log within
#     1.5x of plain `jobs logs`;
#   - `tavrin jobs ls BOX` of 10, 100 and 1,000 records (jobs whose processes
#     are gone, all started in the box's present run) a few milliseconds a
#     record: each run lists them all, prunes them to 200 (box files too),
#     and the records are put back before the next run.
#
#   bench/jobs.sh [path/to/tavrin]    (default: build-release/tavrin, else build/tavrin)
#
# Needs the test environment (tests/env/testenv.sh up). Makes one box of its
# own with `tavrin create` in a private state directory and removes it.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary jobs "${1:-}"
bin=$(realpath "$bin")
bench_testenv jobs
bench_install jobs hyperfine

runs=${JOBS_BENCH_RUNS:-20}
work=$(mktemp -d)
export TAVRIN_HOME=$work/state
box=jobsb-$$
c=tavrin-$box
cleanup() {
  "$engine" rm -f -v "$c" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin" create --name "$box" --image "${BENCH_IMAGE:-localhost/testbox:latest}" >/dev/null
printf 'mkdir -p /data/.tavrin/jobs\ntrue\n' >"$work/job.sh"

# The engine commands of one start, issued one after another.
cat >"$work/scripted.sh" <<EOF
#!/bin/sh
$engine inspect --type container --format '{{.State.Status}}' $c >/dev/null
$engine exec $c mkdir -p /data/.tavrin/jobs
$engine cp $work/job.sh $c:/data/.tavrin/jobs/bench.sh
$engine exec -d -w /data/home $c sh /data/.tavrin/jobs/bench.sh >/dev/null
sleep 0.1
$engine exec $c sh -c 'cat /data/.tavrin/jobs/bench.pid 2>/dev/null' >/dev/null || true
EOF
chmod +x "$work/scripted.sh"

echo "== one background start ($engine)"
hyperfine --style basic -N --warmup 2 --runs "$runs" \
  -n "scripted engine calls" "$work/scripted.sh" \
  -n "tavrin exec --background" "$bin exec $box --background -- true"

# 20 jobs for the listing (the ones above are there too: keep exactly 20).
rm -rf "$TAVRIN_HOME/jobs"
for _ in $(seq 20); do "$bin" exec "$box" --background -- true >/dev/null; done
ids=$(cd "$TAVRIN_HOME/jobs/$box" && ls | sed 's/\.json$//')
{
  echo "#!/bin/sh"
  echo "$engine inspect --type container --format '{{.State.Status}}' $c >/dev/null"
  for id in $ids; do
    echo "$engine exec $c sh -c 'cat /data/.tavrin/jobs/$id.exit 2>/dev/null' >/dev/null"
  done
} >"$work/reads.sh"
chmod +x "$work/reads.sh"

echo
echo "== jobs ls of 20 jobs"
hyperfine --style basic -N --warmup 1 --runs "$((runs / 2))" \
  -n "21 engine reads" "$work/reads.sh" \
  -n "tavrin jobs ls" "$bin jobs ls $box"

echo
echo "== a finished log of about 100 MB: plain, then followed"
job=$("$bin" exec "$box" --background -- 'head -c 75000000 /dev/urandom | base64')
"$bin" jobs wait "$box" "$job" >/dev/null
hyperfine --style basic -N --warmup 1 --runs "$((runs / 4 > 3 ? runs / 4 : 3))" \
  -n "jobs logs" "$bin jobs logs $box $job" \
  -n "jobs logs --follow" "$bin jobs logs $box $job --follow"

echo
echo "== jobs ls of 10, 100 and 1000 records"
now=$(date +%s)
for n in 10 100 1000; do
  saved=$work/records-$n
  mkdir -p "$saved"
  for i in $(seq 1 "$n"); do
    printf '{"id":"j%d","box":"%s","command":"true","started_at":"%d","pid":%d}' \
      $((5000000 + i)) "$box" "$now" $((4194400 + i)) >"$saved/j$((5000000 + i)).json"
  done
done
args=()
for n in 10 100 1000; do
  args+=(-n "jobs ls, $n records"
    --prepare "sh -c 'rm -rf $TAVRIN_HOME/jobs/$box && mkdir -p $TAVRIN_HOME/jobs/$box && cp $work/records-$n/* $TAVRIN_HOME/jobs/$box/'"
    "$bin jobs ls $box")
done
hyperfine --style basic -N --warmup 1 --runs "$((runs / 2))" "${args[@]}"
