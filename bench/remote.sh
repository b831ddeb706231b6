#!/usr/bin/env bash
# The remote road against the local one and against plain ssh, through the
# test environment's sshd (the "server" is this machine): a host is added
# with private client and server state directories and a box is made through
# it. In one hyperfine run: `tavrin -H srv exec BOX -- true`, the local
# `tavrin exec BOX -- true` on the server's state, and
# `ssh TARGET tavrin exec BOX -- true`. Goals: at most 10 ms above the local
# median and at most 0.6x the ssh time. Then `cat` of 100 MB through -H
# against the local captured exec, in pairs: at most 1.2x; and the time to
# the first line of `sh -c 'echo a; sleep 5; echo b'` through -H: under 0.5 s.
# Not a test.
#
#   bench/remote.sh [path/to/tavrin]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary remote "${1:-}"
bin=$(realpath "$bin")
bench_install remote hyperfine
bench_testenv remote
bench_remote remote
trap bench_remote_cleanup EXIT

TAVRIN_HOME=$client "$bin" host add srv "$target" --port "$port" >/dev/null
TAVRIN_HOME=$client "$bin" -H srv create --name "$box" >/dev/null
TAVRIN_HOME=$client "$bin" -H srv exec "$box" -- sh -c 'head -c 100000000 /dev/zero > /data/home/big'

hyperfine -N --warmup 3 --min-runs 20 --export-json "$work/short.json" \
  -n remote "env TAVRIN_HOME=$client $bin -H srv exec $box -- true" \
  -n local "env TAVRIN_HOME=$server $bin exec $box -- true" \
  -n ssh "ssh $target $bin exec $box -- true"

# The same daemon reached straight at its port, without ssh: what the road
# costs besides the two ssh processes.
TAVRIN_HOME=$client "$bin" host add direct --address "127.0.0.1:$port" --token "$(cat "$server/serve-token")" >/dev/null

# The 100 MB cat in rounds (local, through ssh, straight; the order turning),
# the load of a shared machine falling on all alike.
python3 "$bench_root/bench/paired.py" "${REMOTE_BENCH_PAIRS:-8}" \
  local-cat "env TAVRIN_HOME=$server $bin exec $box -- cat /data/home/big" \
  remote-cat "env TAVRIN_HOME=$client $bin -H srv exec $box -- cat /data/home/big" \
  direct-cat "env TAVRIN_HOME=$client $bin -H direct exec $box -- cat /data/home/big" |
  tee "$work/cat.txt" | grep -v '^{'

# How soon the first line of a slow command shows: it must not wait for the
# command's end.
first_line() {
  python3 - "$@" <<'PY'
import statistics, subprocess, sys, time
waits = []
for _ in range(3):
    start = time.perf_counter()
    p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
    p.stdout.readline()
    waits.append(time.perf_counter() - start)
    p.stdout.read()
    p.wait()
print(f"{statistics.median(waits):.3f}")
PY
}
slow=(exec "$box" -- sh -c 'echo a; sleep 5; echo b')
first_remote=$(TAVRIN_HOME=$client first_line "$bin" -H srv "${slow[@]}")
first_local=$(TAVRIN_HOME=$server first_line "$bin" "${slow[@]}")

python3 - "$work/short.json" "$work/cat.txt" "$first_remote" "$first_local" <<'PY' 2>/dev/null || true
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
remote, local, ssh = r["remote"], r["local"], r["ssh"]
print(f"\nexec true medians: remote {remote:.1f} ms, local {local:.1f} ms, ssh {ssh:.1f} ms")
print(f"remote - local {remote - local:.1f} ms (goal <= 10 ms): {'ok' if remote - local <= 10 else 'OVER'}")
print(f"remote / ssh {remote / ssh:.2f} (goal <= 0.6): {'ok' if remote <= 0.6 * ssh else 'OVER'}")
cat = {d["name"]: d for d in (json.loads(l) for l in open(sys.argv[2]) if l.startswith("{"))}
ratio = cat["remote-cat"]["ratio"]
print(f"cat 100 MB paired medians: remote {cat['remote-cat']['median']:.2f} s, local {cat['local-cat']['median']:.2f} s, "
      f"ratio {ratio:.2f} (goal <= 1.2): {'ok' if ratio <= 1.2 else 'OVER'}; "
      f"straight to the daemon without ssh {cat['direct-cat']['ratio']:.2f}")
fr, fl = float(sys.argv[3]), float(sys.argv[4])
print(f"first line of a slow command: remote {fr:.2f} s, local {fl:.2f} s (goal < 0.5 s remote): {'ok' if fr < 0.5 else 'OVER'}")
PY
