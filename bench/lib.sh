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
# (tests/env/testenv.sh up) and sets `engine` to its engine program.
bench_testenv() {
  local name=$1
  local testenv=${TAVRIN_TESTENV:-/tmp/tavrin-testenv}
  [[ -f $testenv/env ]] || { echo "$name: no test environment at $testenv; run tests/env/testenv.sh up" >&2; exit 1; }
  # shellcheck disable=SC1091
  source "$testenv/env"
  # shellcheck disable=SC2034  # read by the script that sources this
  engine=${TAVRIN_RUNTIME:-podman}
}
