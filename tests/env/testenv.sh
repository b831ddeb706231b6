#!/usr/bin/env bash
# The end-to-end test environment: a real podman engine with its own storage,
# an offline test image, and a private sshd on 127.0.0.1.
#
#   tests/env/testenv.sh up      set everything up (idempotent) and write $TESTENV/env
#   tests/env/testenv.sh env     print the file to source
#   tests/env/testenv.sh down    remove the test containers, stop sshd (safe to repeat)
#   tests/env/testenv.sh purge   down, then remove the private storage and the folder
#
# Settings: TAVRIN_TESTENV (folder, default /tmp/tavrin-testenv) and
# TAVRIN_TEST_SSH_PORT (default 2222). Nothing under /etc is changed: podman
# reads the project's own files through CONTAINERS_CONF / CONTAINERS_STORAGE_CONF,
# and ssh/scp read their config through two wrappers first on PATH.
set -euo pipefail

TESTENV=${TAVRIN_TESTENV:-/tmp/tavrin-testenv}
SSH_PORT=${TAVRIN_TEST_SSH_PORT:-2222}
SSH_ALIAS=testenv-root
IMAGE=localhost/testbox:latest
# The images the tool's templates name; the test image stands in for all of
# them so no test ever pulls from a registry.
TEMPLATE_IMAGES=(
  docker.io/library/debian:bookworm-slim
  docker.io/library/ubuntu:24.04
  docker.io/library/alpine:3.20
  docker.io/library/node:22-bookworm
  docker.io/library/python:3.12-bookworm
  docker.io/library/golang:1.23-bookworm
  docker.io/library/rust:1.83-bookworm
)
PACKAGES=(podman runc busybox-static openssh-server zsh fish)
# What the agent skills' scripts run on the host.
PACKAGES+=(bash git nodejs)

SSH_DIR=$TESTENV/ssh
SSHD_CONFIG=$SSH_DIR/sshd_config
SSHD_PID=$SSH_DIR/sshd.pid

export CONTAINERS_CONF=$TESTENV/containers.conf
export CONTAINERS_STORAGE_CONF=$TESTENV/storage.conf

log() { printf 'testenv: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

need_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (podman with runc and the sshd need it)"
}

# --- packages ---------------------------------------------------------------

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "${PACKAGES[@]}")
  ((${#missing[@]} == 0)) && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With recommends: without them podman loses netavark, catatonit,
  # slirp4netns, uidmap and fuse-overlayfs.
  apt-get install -y -qq "${PACKAGES[@]}" >/dev/null
}

# --- engine configuration ---------------------------------------------------

# Writes $2 to $1 only when it differs, so re-runs leave timestamps alone.
write_if_changed() {
  local file=$1 content=$2
  if [[ -f $file ]] && [[ "$(cat "$file")" == "$content" ]]; then
    return 1
  fi
  { printf '%s\n' "$content" >"$file.tmp.$$" && mv -f "$file.tmp.$$" "$file"; } || die "cannot write $file"
  return 0
}

write_engine_config() {
  local nofile
  nofile=$(ulimit -Hn)
  [[ $nofile == unlimited ]] && nofile=1048576
  # This file replaces the system's containers.conf instead of being merged
  # with it, so it carries everything podman needs here. runc because crun
  # refuses cgroup v1 hybrid hosts; the lowered rlimits because podman's
  # defaults exceed what conmon may grant and runc then refuses to start.
  write_if_changed "$CONTAINERS_CONF" "[containers]
default_capabilities = [
  \"CHOWN\", \"DAC_OVERRIDE\", \"FOWNER\", \"FSETID\", \"KILL\", \"NET_BIND_SERVICE\",
  \"SETFCAP\", \"SETGID\", \"SETPCAP\", \"SETUID\", \"SYS_CHROOT\",
]
default_sysctls = [\"net.ipv4.ping_group_range=0 0\"]
default_ulimits = [\"nofile=$nofile:$nofile\", \"nproc=4096:4096\"]

[network]
network_backend = \"netavark\"

[engine]
runtime = \"runc\"
cgroup_manager = \"cgroupfs\"
events_logger = \"file\"" || true

  # Private storage: test images and containers never mix with any other
  # podman user's on this machine.
  write_if_changed "$CONTAINERS_STORAGE_CONF" "[storage]
driver = \"overlay\"
graphroot = \"$TESTENV/storage\"
runroot = \"$TESTENV/run\"" || true
}

# --- the test image ---------------------------------------------------------

fetch_bash_static() {
  local cache=$TESTENV/cache
  mkdir -p "$cache"
  compgen -G "$cache/bash-static_*.deb" >/dev/null && return 0
  # apt's sandbox user must be able to write here.
  chmod 0777 "$cache"
  if ! (cd "$cache" && apt-get download -qq bash-static 2>/dev/null); then
    apt-get update -qq
    (cd "$cache" && apt-get download -qq bash-static)
  fi
}

build_image() {
  local work root deb path
  fetch_bash_static
  work=$(mktemp -d "$TESTENV/image.XXXXXX")
  root=$work/rootfs
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,root,tmp,data,dev,proc,sys,run,var/tmp}
  chmod 1777 "$root/tmp" "$root/var/tmp"
  cp /bin/busybox "$root/bin/busybox"
  while read -r path; do
    [[ -z $path || $path == bin/busybox || $path == bin/bash ]] && continue
    mkdir -p "$root/$(dirname "$path")"
    ln -sf /bin/busybox "$root/$path"
  done < <("$root/bin/busybox" --list-full)
  ln -sf /bin/busybox "$root/bin/sh"
  deb=$(compgen -G "$TESTENV/cache/bash-static_*.deb" | head -n1)
  dpkg-deb -x "$deb" "$work/bash"
  install -m 0755 "$work/bash/bin/bash-static" "$root/bin/bash"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  tar --numeric-owner -C "$root" -cf "$work/rootfs.tar" .
  # SIGKILL as stop signal: the keep-alive sleep is PID 1 and ignores
  # SIGTERM, so every stop would otherwise wait out the engine's 10 s grace.
  podman import -q \
    --change 'ENV=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'CMD=["/bin/sh"]' \
    --change 'STOPSIGNAL=SIGKILL' \
    "$work/rootfs.tar" "$IMAGE" >/dev/null
  rm -rf "$work"
}

ensure_image() {
  local built=0 name
  if ! podman image exists "$IMAGE"; then
    log "building $IMAGE"
    build_image
    built=1
  fi
  for name in "${TEMPLATE_IMAGES[@]}"; do
    if ((built)) || ! podman image exists "$name"; then
      podman tag "$IMAGE" "$name"
    fi
  done
}

# --- sshd -------------------------------------------------------------------

sshd_alive() {
  local pid
  [[ -s $SSHD_PID ]] || return 1
  pid=$(<"$SSHD_PID")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$SSHD_CONFIG"
}

stop_sshd() {
  local pid i
  if sshd_alive; then
    pid=$(<"$SSHD_PID")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      [[ -d /proc/$pid ]] || break
      sleep 0.1
    done
    if [[ -d /proc/$pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$SSHD_PID"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Sets SSHD_CONFIG_CHANGED=1 when sshd_config got new content.
write_ssh_files() {
  local home=$TESTENV/home/root q
  SSHD_CONFIG_CHANGED=0
  mkdir -p "$SSH_DIR" "$home" "$TESTENV/bin"
  chmod 0700 "$SSH_DIR"
  [[ -f $SSH_DIR/host_ed25519_key ]] ||
    ssh-keygen -q -t ed25519 -N '' -C tavrin-testenv-host -f "$SSH_DIR/host_ed25519_key"
  [[ -f $SSH_DIR/id_ed25519 ]] ||
    ssh-keygen -q -t ed25519 -N '' -C tavrin-testenv-client -f "$SSH_DIR/id_ed25519"
  cp "$SSH_DIR/id_ed25519.pub" "$SSH_DIR/authorized_keys.root"
  chmod 0600 "$SSH_DIR/authorized_keys.root"

  # Root only, keys only. HOME is moved into the test folder so remote
  # commands never touch the machine's real root home; the engine variables
  # make remote commands use the same private podman as local ones.
  write_if_changed "$SSHD_CONFIG" "Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $SSH_DIR/host_ed25519_key
PidFile $SSHD_PID
AuthorizedKeysFile $SSH_DIR/authorized_keys.%u
AllowUsers root
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
Subsystem sftp internal-sftp
AcceptEnv TAVRIN_HOME TAVRIN_TEST_PATH
SetEnv \"HOME=$home\" TAVRIN_RUNTIME=podman \"CONTAINERS_CONF=$CONTAINERS_CONF\" \"CONTAINERS_STORAGE_CONF=$CONTAINERS_STORAGE_CONF\" \"PATH=$TESTENV/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"" && SSHD_CONFIG_CHANGED=1

  # sshd takes no PATH from a client; a test that needs programs of its own
  # on the server's PATH sends TAVRIN_TEST_PATH, which the login shell adds.
  write_if_changed "$home/.bashrc" 'if [ -n "${TAVRIN_TEST_PATH:-}" ]; then PATH=$TAVRIN_TEST_PATH:$PATH; fi' || true

  # The known host entry is written up front, so the first connection
  # neither asks nor warns, whatever StrictHostKeyChecking the caller uses.
  printf '[127.0.0.1]:%s %s\n' "$SSH_PORT" "$(cut -d' ' -f1,2 "$SSH_DIR/host_ed25519_key.pub")" >"$SSH_DIR/known_hosts"

  write_if_changed "$SSH_DIR/ssh_config" "Host $SSH_ALIAS
  HostName 127.0.0.1
  Port $SSH_PORT
  User root

Host *
  IdentityFile $SSH_DIR/id_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $SSH_DIR/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  PasswordAuthentication no
  KbdInteractiveAuthentication no
  ConnectTimeout 10
  LogLevel ERROR" || true

  # ssh reads ~/.ssh/config from the passwd home whatever HOME says, and the
  # tool's ssh/scp command lines name no config, hence the wrappers on PATH.
  printf -v q '%q' "$SSH_DIR/ssh_config"
  # Test knobs of the ssh wrapper, each off unless its variable is set:
  # TAVRIN_TEST_SSH_LOG appends each argument vector (words ended by 0x1f) to
  # that file; TAVRIN_TEST_SERVER_HOME and TAVRIN_TEST_SERVER_PATH become the
  # server side's TAVRIN_HOME and TAVRIN_TEST_PATH; TAVRIN_TEST_SSH_KNOWN_HOSTS
  # replaces the known hosts file; TAVRIN_TEST_SSH_FAIL_TUNNEL fails -N runs.
  write_if_changed "$TESTENV/bin/ssh" "#!/bin/sh
if [ -n \"\${TAVRIN_TEST_SSH_LOG:-}\" ]; then
  for a in \"\$@\"; do printf '%s\\037' \"\$a\"; done >>\"\$TAVRIN_TEST_SSH_LOG\"
  echo >>\"\$TAVRIN_TEST_SSH_LOG\"
fi
if [ -n \"\${TAVRIN_TEST_SSH_FAIL_TUNNEL:-}\" ]; then
  for a in \"\$@\"; do [ \"\$a\" = -N ] && { echo 'tunnel refused by the test' >&2; exit 255; }; done
fi
if [ -n \"\${TAVRIN_TEST_SERVER_HOME:-}\" ]; then
  set -- -o \"SetEnv=TAVRIN_HOME=\$TAVRIN_TEST_SERVER_HOME TAVRIN_TEST_PATH=\${TAVRIN_TEST_SERVER_PATH:-}\" \"\$@\"
fi
if [ -n \"\${TAVRIN_TEST_SSH_KNOWN_HOSTS:-}\" ]; then
  set -- -o \"UserKnownHostsFile=\$TAVRIN_TEST_SSH_KNOWN_HOSTS\" \"\$@\"
fi
exec /usr/bin/ssh -F $q \"\$@\"" || true
  write_if_changed "$TESTENV/bin/scp" "#!/bin/sh
exec /usr/bin/scp -F $q \"\$@\"" || true
  chmod 0755 "$TESTENV/bin/ssh" "$TESTENV/bin/scp"
}

ensure_sshd() {
  local i
  write_ssh_files
  if sshd_alive; then
    ((SSHD_CONFIG_CHANGED)) || return 0
    log "sshd configuration changed, restarting"
    stop_sshd
  fi
  rm -f "$SSHD_PID"
  if port_open "$SSH_PORT"; then
    die "port $SSH_PORT on 127.0.0.1 is taken; set TAVRIN_TEST_SSH_PORT to a free one"
  fi
  # Privilege separation folder; /run is not /etc and the package normally makes it.
  mkdir -p /run/sshd
  chmod 0755 /run/sshd
  /usr/sbin/sshd -f "$SSHD_CONFIG" -E "$SSH_DIR/sshd.log"
  for ((i = 0; i < 100; i++)); do
    sshd_alive && port_open "$SSH_PORT" && return 0
    sleep 0.05
  done
  tail -n 5 "$SSH_DIR/sshd.log" >&2 || true
  die "sshd did not come up on 127.0.0.1:$SSH_PORT"
}

# --- the env file -----------------------------------------------------------

env_text() {
  local q
  printf '# tavrin end-to-end test environment; source this file.\n'
  printf -v q '%q' "$TESTENV"
  printf 'export TAVRIN_TESTENV=%s\n' "$q"
  printf 'export TAVRIN_RUNTIME=podman\n'
  printf -v q '%q' "$CONTAINERS_CONF"
  printf 'export CONTAINERS_CONF=%s\n' "$q"
  printf -v q '%q' "$CONTAINERS_STORAGE_CONF"
  printf 'export CONTAINERS_STORAGE_CONF=%s\n' "$q"
  printf 'export TAVRIN_TEST_SSH_TARGET=%s\n' "$SSH_ALIAS"
  printf 'export TAVRIN_TEST_SSH_PORT=%s\n' "$SSH_PORT"
  printf -v q '%q' "$TESTENV/bin"
  # shellcheck disable=SC2016 # $PATH is expanded where the file is sourced
  printf 'case ":$PATH:" in *:%s:*) ;; *) export PATH=%s:"$PATH" ;; esac\n' "$q" "$q"
}

# --- test containers --------------------------------------------------------

remove_test_containers() {
  local names
  [[ -f $CONTAINERS_STORAGE_CONF && -f $CONTAINERS_CONF ]] || return 0
  command -v podman >/dev/null || return 0
  # Only the tool's own boxes in this private storage: name prefix and label both.
  mapfile -t names < <(podman ps -a --filter label=tavrin.managed=1 --format '{{.Names}}' 2>/dev/null |
    grep '^tavrin-' || true)
  ((${#names[@]} == 0)) && return 0
  log "removing ${#names[@]} test container(s)"
  podman rm -f -v -t 0 "${names[@]}" >/dev/null || true
}

# --- commands ---------------------------------------------------------------

with_lock() {
  mkdir -p "$TESTENV"
  exec 9>"$TESTENV/.lock"
  flock 9
}

cmd_up() {
  need_root
  install_packages
  with_lock
  write_engine_config
  ensure_image
  ensure_sshd
  write_if_changed "$TESTENV/env" "$(env_text)" || true
  log "ready; source $TESTENV/env"
}

cmd_down() {
  [[ -d $TESTENV ]] || return 0
  with_lock
  remove_test_containers
  stop_sshd
}

cmd_purge() {
  local names mnt
  cmd_down
  if [[ -f $CONTAINERS_STORAGE_CONF ]] && command -v podman >/dev/null; then
    # Everything in this storage belongs to the test environment.
    mapfile -t names < <(podman ps -a --format '{{.ID}}' 2>/dev/null || true)
    if ((${#names[@]})); then podman rm -f -v -t 0 "${names[@]}" >/dev/null 2>&1 || true; fi
    podman rmi -a -f >/dev/null 2>&1 || true
  fi
  # containers/storage leaves its own private mounts behind.
  while read -r mnt; do
    umount -l "$mnt" 2>/dev/null || true
  done < <(awk -v p="$TESTENV/" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  rm -rf "$TESTENV"
}

case ${1:-} in
  up) cmd_up ;;
  env) env_text ;;
  down) cmd_down ;;
  purge) cmd_purge ;;
  *)
    echo "usage: $0 up|env|down|purge" >&2
    exit 2
    ;;
esac
