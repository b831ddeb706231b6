#!/usr/bin/env bash
# Remote file transfer against doing it by hand, through the test
# environment's sshd (the "server" is this machine): a host is added with
# private client and server state directories and a box is made through it.
# In one hyperfine run each: `tavrin -H srv push BOX F` of a 100 MB file
# against scp to a server temporary, `ssh TARGET tavrin push BOX TEMP` and
# `ssh TARGET rm -rf TEMP`; then `tavrin -H srv pull BOX /data/home/F L`
# against `ssh TARGET tavrin pull BOX /data/home/F TEMP`, scp back and the
# same rm. Goal: at most 1.1x the hand-made sequence both ways. Not a test.
#
#   bench/xfer.sh [path/to/tavrin]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary xfer "${1:-}"
bin=$(realpath "$bin")
bench_install xfer hyperfine
bench_testenv xfer
bench_remote xfer
mkdir -p "$work/here"
cleanup() {
  bench_remote_cleanup
  rm -rf /tmp/bench-xfer-hand-$$
}
trap cleanup EXIT

TAVRIN_HOME=$client "$bin" host add srv "$target" --port "$port" >/dev/null
TAVRIN_HOME=$client "$bin" -H srv create --name "$box" >/dev/null
head -c 100000000 /dev/urandom >"$work/here/big"

scp_opts=(-q -r -o BatchMode=yes -o ConnectTimeout=10 -o StrictHostKeyChecking=accept-new)
temp=/tmp/bench-xfer-hand-$$
cat >"$work/hand-push" <<SH
#!/bin/sh
set -e
scp ${scp_opts[*]} "$work/here/big" "$target:$temp"
ssh -o BatchMode=yes "$target" "$bin" push "$box" "$temp" /data/home/big >/dev/null
ssh -o BatchMode=yes "$target" rm -rf "$temp" </dev/null
SH
cat >"$work/hand-pull" <<SH
#!/bin/sh
set -e
rm -rf "$work/here/back"
ssh -o BatchMode=yes "$target" "$bin" pull "$box" /data/home/big "$temp" >/dev/null
scp ${scp_opts[*]} "$target:$temp" "$work/here/back"
ssh -o BatchMode=yes "$target" rm -rf "$temp" </dev/null
SH
cat >"$work/tool-pull" <<SH
#!/bin/sh
set -e
rm -rf "$work/here/back"
cd "$work/here" && TAVRIN_HOME="$client" exec "$bin" -H srv pull "$box" /data/home/big back >/dev/null
SH
chmod +x "$work/hand-push" "$work/hand-pull" "$work/tool-pull"

cd "$work/here"
hyperfine -N --warmup 1 --min-runs 8 --export-json "$work/push.json" --output=null \
  -n tavrin-push "env TAVRIN_HOME=$client $bin -H srv push $box big /data/home/big" \
  -n hand-push "$work/hand-push"
hyperfine -N --warmup 1 --min-runs 8 --export-json "$work/pull.json" --output=null \
  -n tavrin-pull "$work/tool-pull" \
  -n hand-pull "$work/hand-pull"
cmp "$work/here/big" "$work/here/back"

python3 - "$work/push.json" "$work/pull.json" <<'PY' 2>/dev/null || true
import json, sys
r = {}
for f in sys.argv[1:]:
    r.update({x["command"]: x["median"] * 1000 for x in json.load(open(f))["results"]})
for way in ("push", "pull"):
    t, h = r["tavrin-" + way], r["hand-" + way]
    print(f"{way} 100 MB medians: tavrin {t:.0f} ms, by hand {h:.0f} ms, ratio {t / h:.2f} (goal <= 1.1): {'ok' if t <= 1.1 * h else 'OVER'}")
PY
