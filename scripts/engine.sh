# The container engine as setup sees it: which one tavrin will take, which
# ones answer, and what setup says about it at the end. Sourced by
# scripts/setup; needs bash and `timeout`, nothing else, so it runs as it is
# under a PATH of stand-in engine programs.

# Where tavrin looks for the engine programs when TAVRIN_RUNTIME names none:
# docker at any of its paths wins, then podman. Kept in step with the tool's
# own choice (choose_runtime in src/engine/engine.cpp). ENGINE_PATH_ROOT, when
# set, is put before each path: the tests' stand-in machine.
ENGINE_DOCKER_PATHS=(/usr/bin/docker /usr/local/bin/docker /bin/docker /snap/bin/docker)
ENGINE_PODMAN_PATHS=(/usr/bin/podman /usr/local/bin/podman /bin/podman)
# How long an engine has to answer `info`; a hung service must not hang setup.
ENGINE_INFO_SECONDS=${ENGINE_INFO_SECONDS:-20}

# Prints the engine tavrin will use ("docker" or "podman"), a space, and why:
# "TAVRIN_RUNTIME", the path of the program that decided, or "default".
engine_choice() {
  local word=${TAVRIN_RUNTIME:-} p
  # The tool trims spaces, tabs, CR and LF around the value.
  word=${word#"${word%%[![:space:]]*}"}
  word=${word%"${word##*[![:space:]]}"}
  if [[ $word == docker || $word == podman ]]; then
    printf '%s TAVRIN_RUNTIME\n' "$word"
    return
  fi
  for p in "${ENGINE_DOCKER_PATHS[@]}"; do
    p=${ENGINE_PATH_ROOT:-}$p
    [[ -e $p ]] && { printf 'docker %s\n' "$p"; return; }
  done
  for p in "${ENGINE_PODMAN_PATHS[@]}"; do
    p=${ENGINE_PATH_ROOT:-}$p
    [[ -e $p ]] && { printf 'podman %s\n' "$p"; return; }
  done
  echo 'docker default'
}

# The engine's program, found as the tool finds it (by name on PATH), answers
# `info` in time.
engine_answers() {
  command -v "$1" >/dev/null 2>&1 || return 1
  timeout "$ENGINE_INFO_SECONDS" "$1" info >/dev/null 2>&1 </dev/null
}

engine_other() {
  if [[ $1 == podman ]]; then echo docker; else echo podman; fi
}

# True when setup must install an engine: neither of them answers.
engine_install_needed() {
  ! engine_answers docker && ! engine_answers podman
}

# setup's closing lines, on standard error: the engine tavrin will use, and
# when that one does not answer but the other does, the one line that makes
# tavrin take the other. Setup changes no service and no shell profile, so the
# same machine gets the same lines every time. Fails when no engine answers.
engine_report() {
  local chosen why other
  read -r chosen why < <(engine_choice)
  case $why in
    TAVRIN_RUNTIME) why="TAVRIN_RUNTIME is $chosen" ;;
    default) why="no engine program was found" ;;
    *) why="its program is $why" ;;
  esac
  other=$(engine_other "$chosen")
  if engine_answers "$chosen"; then
    printf 'setup: tavrin will use %s (%s), which answers\n' "$chosen" "$why" >&2
    return 0
  fi
  if engine_answers "$other"; then
    printf 'setup: tavrin will use %s (%s), which does not answer; %s does\n' "$chosen" "$why" "$other" >&2
    printf 'setup: to use %s, run this line and add it to your shell profile:\n' "$other" >&2
    printf 'export TAVRIN_RUNTIME=%s\n' "$other" >&2
    return 0
  fi
  printf 'setup: no container engine answers: neither `docker info` nor `podman info` works\n' >&2
  printf 'setup: tavrin needs one to make boxes; `tavrin doctor` tells what it finds\n' >&2
  return 1
}
