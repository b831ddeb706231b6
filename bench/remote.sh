#!/usr/bin/env bash
# The remote road against the local one and against plain ssh, through the
# test environment's sshd (the "server" is this machine): a host is added
# with private client and server state directories and a box is made through
# it. In one hyperfine run: `tavrin -H srv exec BOX -- true`, the local
# `tavrin exec BOX -- true` on the server's state, and
# `ssh TARGET tavrin exec BOX -- true`. Goals: at most 10 ms above the local
# median and at most 0.6x the ssh time. Then `cat` of 100 MB through -H
# against the local captured exec: at most 1.3x. Not a test.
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

hyperfine -N --warmup 1 --min-runs 5 --export-json "$work/cat.json" --output=null \
  -n remote-cat "env TAVRIN_HOME=$client $bin -H srv exec $box -- cat /data/home/big" \
  -n local-cat "env TAVRIN_HOME=$server $bin exec $box -- cat /data/home/big"

python3 - "$work/short.json" "$work/cat.json" <<'PY' 2>/dev/null || true
import json, sys
r = {}
for f in sys.argv[1:]:
    r.update({x["command"]: x["median"] * 1000 for x in json.load(open(f))["results"]})
remote, local, ssh = r["remote"], r["local"], r["ssh"]
print(f"\nexec true medians: remote {remote:.1f} ms, local {local:.1f} ms, ssh {ssh:.1f} ms")
print(f"remote - local {remote - local:.1f} ms (goal <= 10 ms): {'ok' if remote - local <= 10 else 'OVER'}")
print(f"remote / ssh {remote / ssh:.2f} (goal <= 0.6): {'ok' if remote <= 0.6 * ssh else 'OVER'}")
rc, lc = r["remote-cat"], r["local-cat"]
print(f"cat 100 MB medians: remote {rc:.0f} ms, local {lc:.0f} ms, ratio {rc / lc:.2f} (goal <= 1.3): {'ok' if rc <= 1.3 * lc else 'OVER'}")
PY
