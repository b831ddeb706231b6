#!/usr/bin/env bash
# Start-up time of the tavrin binary against the floor of any process:
# /bin/true and a static C "hello world". Not a test: numbers depend on the
# machine, so this only reports them. Goal: median under 2 ms and within 2x of
# the static hello.
#
#   bench/startup.sh [path/to/tavrin]     (default: build-release/tavrin, else build/tavrin)
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_binary "startup" "${1:-}"
bench_install startup hyperfine
command -v gcc >/dev/null || { echo "startup: gcc is needed for the static hello" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
gcc -static -O2 -o "$work/hello" "$work/hello.c"

# A word the binary answers by itself, without touching state or the engine.
word=version
"$bin" "$word" >/dev/null 2>&1 </dev/null || word=--version

hyperfine -N --warmup 50 --min-runs 500 \
  --export-json "$work/result.json" \
  -n true /bin/true \
  -n static-hello "$work/hello" \
  -n "tavrin $word" "$bin $word"

python3 - "$work/result.json" <<'PY' 2>/dev/null || true
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
t = next(v for k, v in r.items() if k.startswith("tavrin"))
h = r["static-hello"]
print(f"\ntavrin median {t:.3f} ms; static hello {h:.3f} ms; ratio {t / h:.2f}x "
      f"(goal: < 2 ms and <= 2x): {'ok' if t < 2 and t <= 2 * h else 'OVER'}")
PY
