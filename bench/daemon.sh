#!/usr/bin/env bash
# A `version` round trip through the daemon, sent by the tests' raw frame
# client, against `ssh TARGET tavrin version` through the test environment's
# sshd and a local `tavrin version`, in one hyperfine run. Goals: at least 20x
# faster than the ssh road, and at most 3 ms above the local run. Not a test.
#
#   bench/daemon.sh [path/to/tavrin]     (frame_client is taken from build/)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary daemon "${1:-}"
bin=$(realpath "$bin")
bench_install daemon hyperfine
bench_testenv daemon
client=$bench_root/build/frame_client
[[ -x $client ]] || { echo "daemon: $client is missing; build the tests (ninja -C build frame_client)" >&2; exit 1; }
target=${TAVRIN_TEST_SSH_TARGET:?}

work=$(mktemp -d)
export TAVRIN_HOME=$work/state
port=
cleanup() {
  [[ -n $port && -f $TAVRIN_HOME/serve-$port.pid ]] && kill "$(cat "$TAVRIN_HOME/serve-$port.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port nothing answers on.
bench_free_port daemon
"$bin" serve --ensure --port "$port" >/dev/null
token=$("$bin" serve --print-token)
"$client" "$port" "{\"token\":\"$token\"}" '{"argv":["version"],"stdin":false}' '{"eof":true}' >/dev/null

hyperfine -N --warmup 20 --min-runs 200 \
  --export-json "$work/result.json" \
  -n local "$bin version" \
  -n daemon "$client $port '{\"token\":\"$token\"}' '{\"argv\":[\"version\"],\"stdin\":false}' '{\"eof\":true}'" \
  -n ssh "ssh $target $bin version"

python3 - "$work/result.json" <<'PY' 2>/dev/null || true
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
local, daemon, ssh = r["local"], r["daemon"], r["ssh"]
print(f"\nmedians: local {local:.2f} ms, daemon {daemon:.2f} ms, ssh {ssh:.2f} ms")
print(f"ssh / daemon {ssh / daemon:.1f}x (goal >= 20x): {'ok' if ssh >= 20 * daemon else 'UNDER'}")
print(f"daemon - local {daemon - local:.2f} ms (goal <= 3 ms): {'ok' if daemon - local <= 3 else 'OVER'}")
PY
