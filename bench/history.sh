#!/usr/bin/env bash
# Reading a box's command history when its entries are large: 200 entries of
# 64 KiB of output each (the most an entry keeps), in a private state
# directory, with a box record and no container (`history` asks no engine).
# Not a test: numbers depend on the machine, so this only reports them. Goal:
# `tavrin history BOX` under 10 ms and under 16 MiB max RSS.
#
#   bench/history.sh [path/to/tavrin]     (default: build-release/tavrin, else build/tavrin)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "history bench" "${1:-}"
bench_need "history bench" hyperfine python3
[[ -x /usr/bin/time ]] || { echo "history bench: /usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export TAVRIN_HOME=$home
entries=${HISTORY_BENCH_ENTRIES:-200}
python3 - "$home" "$entries" <<'PY'
import json, os, sys
home, n = sys.argv[1], int(sys.argv[2])
os.makedirs(home + "/boxes"); os.makedirs(home + "/history")
record = {"name": "hb", "template": "default", "image": "img", "shell": "bash", "created_at": "1",
          "env": {}, "meta": {}, "ports": [], "secrets": [], "auto_suspend_secs": "0",
          "max_run_secs": "0", "paused_by": "", "last_used_at": "1", "running_since": "0",
          "delete_at": "0", "setup_exit": -1}
open(home + "/boxes/hb.json", "w").write(json.dumps(record, separators=(",", ":")))
out = "x" * 65536
with open(home + "/history/hb.jsonl", "w") as f:
    for i in range(n):
        e = {"id": "c%d" % i, "command": "make all", "exit_code": 0, "started_at": "1700000000",
             "duration_ms": "5", "stdout_text": out, "stderr_text": ""}
        f.write(json.dumps(e, separators=(",", ":")) + "\n")
PY
echo "history file: $(du -h "$home/history/hb.jsonl" | cut -f1)"
hyperfine -N --warmup 3 --runs 50 "$bin history hb" "$bin history hb --limit 200"
for args in "history hb" "history hb --limit 200"; do
  rss=$(/usr/bin/time -v "$bin" $args 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
  echo "tavrin $args: max RSS ${rss} KiB"
done
