#!/usr/bin/env bash
# scripts/setup's engine decision on stand-in machines: the real script runs
# with stand-ins for the engine programs, apt-get, dpkg-query, cmake and
# ninja on a PATH of their own (no real engine, package or build is touched),
# and the engine paths tavrin looks at moved under the machine's own folder.
# Each case runs setup twice: the second run must install nothing and end
# with the same lines.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The engine programs' behaviours.
write_engine() { # PATH KIND
  case $2 in
    answers) printf '#!/bin/sh\necho "stand-in $0 $*" >/dev/null\nexit 0\n' >"$1" ;;
    silent) printf '#!/bin/sh\necho "Cannot connect to the engine service. Is it running?" >&2\nexit 1\n' >"$1" ;;
    hangs) printf '#!/bin/sh\nexec sleep 60\n' >"$1" ;;
    *) return 0 ;;
  esac
  chmod +x "$1"
}

# A machine: ROOT/usr/local/bin/docker and ROOT/usr/bin/podman as asked,
# ROOT/bin with the tools setup runs. apt-get's install of podman leaves a
# podman of kind INSTALLS; dpkg-query knows podman and runc as installed once
# a podman program is there, every build package always.
make_machine() { # DIR DOCKER PODMAN INSTALLS
  local m=$1 t
  mkdir -p "$m/root/usr/local/bin" "$m/root/usr/bin" "$m/bin" "$m/prefix"
  write_engine "$m/root/usr/local/bin/docker" "$2"
  write_engine "$m/root/usr/bin/podman" "$3"
  for t in dirname grep id env timeout sleep cp; do ln -s "$(command -v "$t")" "$m/bin/$t"; done
  cat >"$m/bin/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$m/apt.log"
case " \$* " in
  *" install "*" podman "*) [ -e "$m/root/usr/bin/podman" ] || cp "$m/installs" "$m/root/usr/bin/podman" ;;
esac
EOF
  write_engine "$m/installs" "$4"
  [[ -e $m/installs ]] || printf '#!/bin/sh\nexit 1\n' >"$m/installs"
  cat >"$m/bin/dpkg-query" <<EOF
#!/bin/sh
for p do :; done
case \$p in
  podman|runc) [ -e "$m/root/usr/bin/podman" ] || exit 1 ;;
esac
printf 'install ok installed'
EOF
  printf '#!/bin/sh\necho "$*" >>"%s/build.log"\n' "$m" >"$m/bin/cmake"
  cp "$m/bin/cmake" "$m/bin/ninja"
  printf '#!/bin/sh\nexec "$@"\n' >"$m/bin/sudo"
  chmod +x "$m/bin/apt-get" "$m/bin/dpkg-query" "$m/bin/cmake" "$m/bin/ninja" "$m/bin/sudo" "$m/installs"
}

# A hung engine costs setup ENGINE_INFO_SECONDS per probe; the others get a
# limit no loaded machine reaches.
run_setup() { # DIR RUNTIME SECONDS -> $m/err, $m/status
  local m=$1 status=0 runtime=()
  [[ -n $2 ]] && runtime=(TAVRIN_RUNTIME="$2")
  env -i PATH="$m/root/usr/local/bin:$m/root/usr/bin:$m/bin" HOME="$m" ENGINE_PATH_ROOT="$m/root" \
    ENGINE_INFO_SECONDS="$3" TAVRIN_PREFIX="$m/prefix" "${runtime[@]}" \
    /bin/bash "$src/scripts/setup" >"$m/out" 2>"$m/err" </dev/null || status=$?
  echo "$status" >"$m/status"
}

installs_of() {
  if [[ -e $1/apt.log ]]; then grep -c '^install' "$1/apt.log" || true; else echo 0; fi
}

fail() {
  printf 'FAIL %s: %s\n' "$1" "$2" >&2
  failures=$((failures + 1))
}

L=/usr/local/bin
SWITCH_TO_PODMAN="setup: to use podman, run this line and add it to your shell profile:
export TAVRIN_RUNTIME=podman"
NONE="setup: no container engine answers: neither \`docker info\` nor \`podman info\` works
setup: tavrin needs one to make boxes; \`tavrin doctor\` tells what it finds"

# name | docker | podman | what installing podman leaves | TAVRIN_RUNTIME |
# status | apt installs on the first run | the last lines (@ROOT@: the machine)
cases=(
  "silent docker, podman answers|silent|answers|answers||0|0|setup: tavrin will use docker (its program is @ROOT@$L/docker), which does not answer; podman does
$SWITCH_TO_PODMAN"
  "both answer|answers|answers|answers||0|0|setup: tavrin will use docker (its program is @ROOT@$L/docker), which answers"
  "no engine at all, installing gives one that does not answer|none|none|silent||1|1|$NONE"
  "silent docker, podman just installed|silent|none|answers||0|1|setup: tavrin will use docker (its program is @ROOT@$L/docker), which does not answer; podman does
$SWITCH_TO_PODMAN"
  "no engine at all, podman just installed|none|none|answers||0|1|setup: tavrin will use podman (its program is @ROOT@/usr/bin/podman), which answers"
  "hung docker, podman answers|hangs|answers|answers||0|0|setup: tavrin will use docker (its program is @ROOT@$L/docker), which does not answer; podman does
$SWITCH_TO_PODMAN"
  "TAVRIN_RUNTIME already picks podman|silent|answers|answers| podman |0|0|setup: tavrin will use podman (TAVRIN_RUNTIME is podman), which answers"
  "TAVRIN_RUNTIME picks a silent podman, docker answers|answers|silent|answers|podman|0|0|setup: tavrin will use podman (TAVRIN_RUNTIME is podman), which does not answer; docker does
setup: to use docker, run this line and add it to your shell profile:
export TAVRIN_RUNTIME=docker"
)

n=0
for row in "${cases[@]}"; do
  IFS='|' read -r -d '' name docker podman installs runtime status installs_first expected <<<"$row" || true
  expected=${expected%$'\n'}
  n=$((n + 1))
  m=$work/m$n
  make_machine "$m" "$docker" "$podman" "$installs"
  expected=${expected//@ROOT@/$m/root}
  expected="setup: installed $m/prefix/bin/tavrin
$expected"
  lines=$(printf '%s\n' "$expected" | wc -l)
  first=""
  for run in 1 2; do
    seconds=60
    [[ $docker == hangs ]] && seconds=4
    run_setup "$m" "$runtime" "$seconds"
    got_status=$(cat "$m/status")
    got=$(tail -n "$lines" "$m/err")
    [[ $got_status == "$status" ]] || fail "$name (run $run)" "status $got_status, expected $status; stderr: $(cat "$m/err")"
    [[ $got == "$expected" ]] || fail "$name (run $run)" "last lines:
$got
expected:
$expected"
    [[ $run == 1 ]] && first=$(cat "$m/err")
    want=$installs_first
    got_installs=$(installs_of "$m")
    [[ $got_installs == "$want" ]] || fail "$name (run $run)" "$got_installs apt installs, expected $want"
  done
  # The second run says what the first said, word for word (the first run's
  # own apt lines aside).
  [[ $(tail -n "$lines" <<<"$first") == "$(tail -n "$lines" "$m/err")" ]] || fail "$name" "the runs differ"
  [[ -s $m/out ]] && fail "$name" "setup wrote to standard output: $(cat "$m/out")"
done

if ((failures)); then
  echo "$failures failure(s) in $n cases" >&2
  exit 1
fi
echo "$n cases passed"
