# The start every bench script shares: which tavrin binary to measure, the
# tools a bench needs, and the test environment. Sourced, never run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# NAME, the first argument of each function, begins its messages.
# shellcheck shell=bash

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_binary NAME [PATH]: sets `bin` to PATH when given, else to
# build-release/tavrin, else to build/tavrin; exits when that is no program.
bench_binary() {
  local name=$1 b
  bin=${2:-}
  if [[ -z $bin ]]; then
    for b in "$bench_root/build-release/tavrin" "$bench_root/build/tavrin"; do
      [[ -x $b ]] && { bin=$b; break; }
    done
  fi
  [[ -n $bin && -x $bin ]] || { echo "$name: no tavrin binary; build first or pass its path" >&2; exit 1; }
}

# bench_need NAME PROGRAM...: exits unless every PROGRAM is on PATH.
bench_need() {
  local name=$1 program
  shift
  for program in "$@"; do
    command -v "$program" >/dev/null || { echo "$name: $program is needed (apt-get install $program)" >&2; exit 1; }
  done
}

# bench_install NAME PROGRAM: installs the Debian package of that name when
# PROGRAM is not on PATH (through sudo when not root).
bench_install() {
  local name=$1 program=$2
  command -v "$program" >/dev/null && return
  echo "$name: installing $program" >&2
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  [[ $(id -u) -eq 0 ]] || apt=(sudo "${apt[@]}")
  "${apt[@]}" install -y -qq --no-install-recommends "$program" >/dev/null ||
    { "${apt[@]}" update -qq && "${apt[@]}" install -y -qq --no-install-recommends "$program" >/dev/null; }
}

# bench_testenv NAME: takes the settings of the test environment
# (tests/env/testenv.sh up) for the engine TAVRIN_RUNTIME names (podman when
# unset) and sets `engine` to its engine program.
bench_testenv() {
  local name=$1
  local testenv=${TAVRIN_TESTENV:-/tmp/tavrin-testenv}
  local settings=$testenv/env.${TAVRIN_RUNTIME:-podman}
  [[ -f $settings ]] || settings=$testenv/env
  [[ -f $settings ]] || { echo "$name: no test environment at $testenv; run tests/env/testenv.sh up" >&2; exit 1; }
  # shellcheck disable=SC1090
  source "$settings"
  # shellcheck disable=SC2034  # read by the script that sources this
  engine=${TAVRIN_RUNTIME:-podman}
}

# bench_free_port NAME: sets `port` to a TCP port on 127.0.0.1 that nothing
# answers on.
bench_free_port() {
  local name=$1 p
  port=
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; return; fi
  done
  echo "$name: no free port found" >&2
  exit 1
}

# bench_remote NAME: the remote road through the test environment's sshd, to
# this machine as the "server": sets `target`, a new folder `work` with the
# client and server state directories `client` and `server`, `box`
# (bench-NAME-PID) and a free `port` for the daemon, with this build as the
# server's tavrin. Needs `bin` and bench_testenv. bench_remote_cleanup
# undoes it.
bench_remote() {
  local name=$1
  target=${TAVRIN_TEST_SSH_TARGET:?}
  work=$(mktemp -d)
  client=$work/client
  server=$work/server
  mkdir -p "$work/bin"
  ln -s "$bin" "$work/bin/tavrin"
  # The test ssh wrapper sends these to the server side.
  export TAVRIN_TEST_SERVER_HOME=$server TAVRIN_TEST_SERVER_PATH=$work/bin
  box=bench-$name-$$
  bench_free_port "$name"
}

# bench_remote_cleanup: the box, the client's tunnel, the daemon, the folder.
bench_remote_cleanup() {
  "$engine" rm -f -v "tavrin-$box" >/dev/null 2>&1 || true
  local tunnel
  tunnel=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["tunnel_pid"])' "$client/hosts.json" 2>/dev/null || true)
  [[ -n $tunnel && $tunnel != 0 ]] && kill "$tunnel" 2>/dev/null || true
  [[ -n $port && -f $server/serve-$port.pid ]] && kill "$(cat "$server/serve-$port.pid")" 2>/dev/null || true
  rm -rf "$work"
}

# bench_box BOX IMAGE: makes the box as the tool would, past the tool: the
# keep-alive container `container` ("tavrin-BOX") of `engine`, and its record
# in a state directory (exported as TAVRIN_HOME) inside a new folder `work`.
# The box's shell, set in `box_shell`, is bash when the image has it, else sh.
# Both go when the script exits.
bench_box() {
  local box=$1 image=$2 now
  work=$(mktemp -d)
  container="tavrin-$box"
  trap '"$engine" rm -f -v "$container" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  box_shell="sh"
  "$engine" run -d --name "$container" --hostname "$box" --label tavrin.managed=1 \
    --label "tavrin-name=$box" "$image" sh -c 'mkdir -p /data/home && exec sleep 2147483647' >/dev/null
  "$engine" exec "$container" test -x /bin/bash && box_shell="bash"
  export TAVRIN_HOME="$work/state"
  mkdir -p "$TAVRIN_HOME/boxes"
  now=$(date +%s)
  printf '{"name":"%s","template":"default","image":"%s","shell":"%s","created_at":"%s","last_used_at":"%s"}' \
    "$box" "$image" "$box_shell" "$now" "$now" >"$TAVRIN_HOME/boxes/$box.json"
}

# bench_boxes NAME COUNT: makes COUNT boxes with `tavrin create` (4 at a time)
# in a private state directory, exported as TAVRIN_HOME, from the image
# BENCH_IMAGE (default the test environment's). Sets `names` to the box names;
# at exit their containers are removed by name and the directory with them.
# Needs `bin` and `engine` (bench_binary, bench_testenv) first.
bench_boxes() {
  local name=$1 count=$2 i
  local image=${BENCH_IMAGE:-localhost/testbox:latest}
  bench_home=$(mktemp -d)
  export TAVRIN_HOME=$bench_home
  names=()
  for ((i = 0; i < count; i++)); do names+=("$name-$$-$i"); done
  trap bench_boxes_cleanup EXIT
  echo "$name: making $count boxes" >&2
  printf '%s\n' "${names[@]}" |
    xargs -P 4 -I{} "$bin" create --name {} --image "$image" --no-wait >/dev/null
}

bench_boxes_cleanup() {
  local n
  for n in "${names[@]}"; do "$engine" rm -f -v "tavrin-$n" >/dev/null 2>&1 || true; done
  rm -rf "$bench_home"
}

# bench_engine_calls COMMAND...: prints how many engine processes the command
# starts: every execve of the `engine` program that succeeded (the search of
# PATH tries, and fails, one folder after another first; the engine's own
# helpers are not the tool's doing). Needs strace.
bench_engine_calls() {
  local trace
  trace=$(mktemp)
  strace -f -qq -e trace=execve -e signal=none -o "$trace" "$@" >/dev/null
  grep -c "execve(\"[^\"]*/$engine\", \[\"$engine\".* = 0\$" "$trace" || true
  rm -f "$trace"
}
