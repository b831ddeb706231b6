#!/usr/bin/env bash
# The end-to-end test environment: real engines of their own (podman with its
# own storage, and a private dockerd), an offline test image in each, and a
# private sshd on 127.0.0.1.
#
#   tests/env/testenv.sh up            set everything up (idempotent) and write the env files
#   tests/env/testenv.sh env [ENGINE]  print the file to source for ENGINE (default: the first one)
#   tests/env/testenv.sh down          remove the test containers, stop sshd and dockerd, remove
#                                      the docker bridge and dockerd's folders (safe to repeat)
#   tests/env/testenv.sh purge         down, then remove the private storage and the folder
#
# Env files: $TESTENV/env.podman and $TESTENV/env.docker, one per engine;
# $TESTENV/env is the first engine's.
#
# A run that uses the environment and then takes it down (scripts/test) names
# itself with TAVRIN_TESTENV_HOLDER=<its pid>: `up` records it, and its `down`
# takes the environment down only when no other recorded run still lives, so
# two runs at once (from two clones) never take it from under each other. A
# `down` without a holder takes it down at once.
#
# Settings: TAVRIN_TESTENV (folder, default /tmp/tavrin-testenv),
# TAVRIN_TEST_SSH_PORT (default 2222) and TAVRIN_TEST_ENGINES (the engines
# `up` brings up, default "podman docker"; the first one also serves the ssh
# side). The docker bridge, its /24 and dockerd's cgroup are named after the
# ssh port, so two environments with different ports never share one; set
# TAVRIN_TEST_DOCKER_NET (three octets, e.g. 10.213.7) when the default /24
# is taken. Nothing under /etc is changed: podman reads the project's own
# files through CONTAINERS_CONF / CONTAINERS_STORAGE_CONF, dockerd gets every
# path on its command line and its own daemon.json, and ssh/scp read their
# config through two wrappers first on PATH.
set -euo pipefail

TESTENV=${TAVRIN_TESTENV:-/tmp/tavrin-testenv}
SSH_PORT=${TAVRIN_TEST_SSH_PORT:-2222}
[[ $SSH_PORT =~ ^[0-9]{1,5}$ ]] || { echo "testenv: bad TAVRIN_TEST_SSH_PORT '$SSH_PORT'" >&2; exit 2; }
read -r -a ENGINES <<<"${TAVRIN_TEST_ENGINES:-podman docker}"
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
COMMON_PACKAGES=(busybox-static openssh-server zsh fish)
# What the agent skills' scripts run on the host.
COMMON_PACKAGES+=(bash git nodejs)
# With recommends: without them podman loses netavark, catatonit,
# slirp4netns, uidmap and fuse-overlayfs.
# catatonit is the init of every box (podman's --init); docker.io brings its
# own (docker-init, from tini).
PODMAN_PACKAGES=(podman runc catatonit)
# Without recommends: they would bring apparmor, cgroupfs-mount and
# needrestart (which restarts services), none of which the private dockerd needs.
DOCKER_PACKAGES=(docker.io)

SSH_DIR=$TESTENV/ssh
SSHD_CONFIG=$SSH_DIR/sshd_config
SSHD_PID=$SSH_DIR/sshd.pid

export CONTAINERS_CONF=$TESTENV/containers.conf
export CONTAINERS_STORAGE_CONF=$TESTENV/storage.conf

# dockerd: every path it owns lives under DOCKER_DIR, which `down` deletes.
DOCKER_DIR=$TESTENV/docker
DOCKER_SOCK=$TESTENV/docker.sock
DOCKER_PIDFILE=$DOCKER_DIR/dockerd.pid
DOCKER_DAEMON_JSON=$DOCKER_DIR/daemon.json
DOCKER_CLIENT_CONFIG=$DOCKER_DIR/client
# Folders dockerd and its containerd make outside DOCKER_DIR whatever they are
# told, children first; `down` removes those it finds empty and that were not
# there before.
DOCKER_OUTSIDE_DIRS=(/opt/containerd/bin /opt/containerd/lib /opt/containerd /run/docker/plugins /run/docker
  /run/containerd/s /run/containerd)
DOCKER_MADE_LIST=$TESTENV/dockerd-made-dirs
DOCKER_BRIDGE=tavtest$SSH_PORT
DOCKER_NET=${TAVRIN_TEST_DOCKER_NET:-10.213.$((SSH_PORT % 256))}
DOCKER_CGROUP=tavtest$SSH_PORT
# The package's own client: a machine may carry another, newer docker client
# earlier on PATH.
DOCKER_CLIENT=/usr/bin/docker

log() { printf 'testenv: %s\n' "$*" >&2; }
# shellcheck source=../../scripts/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/apt.sh"
die() { log "$*"; exit 1; }

has_engine() {
  local e
  for e in "${ENGINES[@]}"; do [[ $e == "$1" ]] && return 0; done
  return 1
}

check_engines() {
  local e
  ((${#ENGINES[@]})) || die "TAVRIN_TEST_ENGINES names no engine"
  for e in "${ENGINES[@]}"; do
    [[ $e == podman || $e == docker ]] || die "unknown engine '$e' in TAVRIN_TEST_ENGINES (podman, docker)"
  done
}

need_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (podman with runc and the sshd need it)"
}

# live_pid PIDFILE MARK: prints the process id PIDFILE names when that process
# lives and MARK is on its command line (a reused id is somebody else's).
live_pid() {
  local pid
  [[ -s $1 ]] || return 1
  pid=$(<"$1")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "$2" || return 1
  printf '%s\n' "$pid"
}

# --- packages ---------------------------------------------------------------

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
  done
}

install_packages() {
  local with=("${COMMON_PACKAGES[@]}") without=() missing
  has_engine podman && with+=("${PODMAN_PACKAGES[@]}")
  has_engine docker && without+=("${DOCKER_PACKAGES[@]}")
  mapfile -t missing < <(missing_packages "${with[@]}" "${without[@]}")
  ((${#missing[@]} == 0)) && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq "${with[@]}" >/dev/null
  if ((${#without[@]})); then apt_get install -y -qq --no-install-recommends "${without[@]}" >/dev/null; fi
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
    apt_get update -qq
    (cd "$cache" && apt-get download -qq bash-static)
  fi
}

# Makes the test image's file tree as a tar once per run, for whichever
# engines need it; sets ROOTFS_TAR. The caller's EXIT trap removes IMAGE_WORK.
IMAGE_WORK=
ROOTFS_TAR=
rootfs_tar() {
  local root deb path
  [[ -n $ROOTFS_TAR ]] && return 0
  fetch_bash_static
  IMAGE_WORK=$(mktemp -d "$TESTENV/image.XXXXXX")
  root=$IMAGE_WORK/rootfs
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
  dpkg-deb -x "$deb" "$IMAGE_WORK/bash"
  install -m 0755 "$IMAGE_WORK/bash/bin/bash-static" "$root/bin/bash"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  tar --numeric-owner -C "$root" -cf "$IMAGE_WORK/rootfs.tar" .
  ROOTFS_TAR=$IMAGE_WORK/rootfs.tar
}

IMAGE_PATH_ENV=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# SIGKILL as stop signal in both images: the keep-alive sleep is PID 1 and
# ignores SIGTERM, so every stop would otherwise wait out the engine's 10 s grace.
build_podman_image() {
  rootfs_tar
  podman import -q \
    --change "ENV=$IMAGE_PATH_ENV" \
    --change 'CMD=["/bin/sh"]' \
    --change 'STOPSIGNAL=SIGKILL' \
    "$ROOTFS_TAR" "$IMAGE" >/dev/null
}

# docker's import takes no STOPSIGNAL, so a one-line build on top of the
# imported tree adds it. The legacy builder works offline from a local base.
build_docker_image() {
  local base=${IMAGE%:*}-base:latest ctx
  rootfs_tar
  dk import --change "ENV $IMAGE_PATH_ENV" --change 'CMD ["/bin/sh"]' "$ROOTFS_TAR" "$base" >/dev/null
  ctx=$IMAGE_WORK/docker-build
  mkdir -p "$ctx"
  printf 'FROM %s\nSTOPSIGNAL SIGKILL\n' "$base" >"$ctx/Dockerfile"
  DOCKER_BUILDKIT=0 dk build -q -t "$IMAGE" "$ctx" >/dev/null
  dk image rm "$base" >/dev/null
}

podman_image_exists() { podman image exists "$1"; }
docker_image_exists() { dk image inspect "$1" >/dev/null 2>&1; }

# ensure_image ENGINE: the test image, tagged under every template image name.
ensure_image() {
  local engine=$1 built=0 name
  if ! "${engine}_image_exists" "$IMAGE"; then
    log "building $IMAGE for $engine"
    "build_${engine}_image"
    built=1
  fi
  for name in "${TEMPLATE_IMAGES[@]}"; do
    if ((built)) || ! "${engine}_image_exists" "$name"; then
      if [[ $engine == podman ]]; then podman tag "$IMAGE" "$name"; else dk tag "$IMAGE" "$name"; fi
    fi
  done
}

# --- dockerd ------------------------------------------------------------------

# The package's client, talking to the private dockerd only.
dk() {
  DOCKER_HOST=unix://$DOCKER_SOCK DOCKER_CONFIG=$DOCKER_CLIENT_CONFIG "$DOCKER_CLIENT" "$@"
}

dockerd_pid() { live_pid "$DOCKER_PIDFILE" "$DOCKER_DAEMON_JSON"; }

# Processes of this environment's dockerd that outlived it: its containerd,
# shims and port proxies carry paths under DOCKER_DIR on their command lines,
# and the boxes' own processes are in its cgroup.
docker_leftover_pids() {
  local f pid
  while read -r f; do
    f=${f#/proc/}
    pid=${f%/cmdline}
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) =~ ^(dockerd|containerd.*|docker-proxy)$ ]] && printf '%s\n' "$pid"
  done < <(grep -laF -- "$DOCKER_DIR/" /proc/[0-9]*/cmdline 2>/dev/null)
  find /sys/fs/cgroup/"$DOCKER_CGROUP" /sys/fs/cgroup/*/"$DOCKER_CGROUP" -name cgroup.procs -exec cat {} + \
    2>/dev/null | sort -u
  return 0
}

# shim_socket PID: when PID is a containerd shim, removes the socket it would
# have removed itself on a clean stop (under /run/containerd/s, named by the
# hash of its containerd address, namespace and container id).
shim_socket() {
  local words=() i ns='' id='' addr='' hash
  [[ $(cat "/proc/$1/comm" 2>/dev/null) == containerd-shim* ]] || return 0
  mapfile -d '' -t words 2>/dev/null <"/proc/$1/cmdline" || return 0
  for ((i = 0; i + 1 < ${#words[@]}; i++)); do
    case ${words[i]} in
      -namespace) ns=${words[i + 1]} ;;
      -id) id=${words[i + 1]} ;;
      -address) addr=${words[i + 1]} ;;
    esac
  done
  [[ -n $ns && -n $id && -n $addr ]] || return 0
  hash=$(printf '%s' "$addr/$ns/$id" | sha256sum | cut -d' ' -f1)
  rm -f "/run/containerd/s/$hash"
}

wait_gone() {
  local pid=$1 tenths=$2 i
  for ((i = 0; i < tenths; i++)); do
    [[ -d /proc/$pid ]] || return 0
    sleep 0.1
  done
  return 1
}

ensure_bridge() {
  local line
  if ! ip link show dev "$DOCKER_BRIDGE" >/dev/null 2>&1; then
    # The /24 must be nobody else's: no address in it and no route to it.
    while read -r line; do
      die "$DOCKER_NET.0/24 is in use ($line); set TAVRIN_TEST_DOCKER_NET to three free octets"
    done < <(ip -4 -o addr show | awk -v n="$DOCKER_NET." '{ split($4, a, "/"); if (index(a[1], n) == 1) print $2 " " $4 }'
      ip -4 route show to match "$DOCKER_NET.1" | grep -v '^default' || true)
    ip link add "$DOCKER_BRIDGE" type bridge
  fi
  ip addr replace "$DOCKER_NET.1/24" dev "$DOCKER_BRIDGE"
  ip link set "$DOCKER_BRIDGE" up
}

remove_bridge() {
  if ip link show dev "$DOCKER_BRIDGE" >/dev/null 2>&1; then
    ip link del "$DOCKER_BRIDGE" || true
  fi
}

ensure_dockerd() {
  local pid i d
  mkdir -p "$DOCKER_DIR" "$DOCKER_CLIENT_CONFIG"
  chmod 0700 "$DOCKER_DIR"
  ensure_bridge
  # deprecated-key-path: dockerd 20.10 writes its identity key under
  # /etc/docker unless told otherwise.
  write_if_changed "$DOCKER_DAEMON_JSON" "{
  \"deprecated-key-path\": \"$DOCKER_DIR/key.json\"
}" || true
  dockerd_pid >/dev/null && return 0
  rm -f "$DOCKER_PIDFILE" "$DOCKER_SOCK"
  for d in "${DOCKER_OUTSIDE_DIRS[@]}"; do
    if [[ ! -e $d ]] && ! grep -qxF -- "$d" "$DOCKER_MADE_LIST" 2>/dev/null; then
      printf '%s\n' "$d" >>"$DOCKER_MADE_LIST"
    fi
  done
  # No iptables rules, no masquerading, no ip_forward change: the machine's
  # network stays as it was. Host-to-box traffic goes over the private bridge
  # and published ports through docker-proxy on 127.0.0.1. A clean
  # environment, so no other docker on PATH (e.g. in /usr/local/bin) mixes in.
  # Started as a job (set -m): a plain `&` would start dockerd with SIGINT and
  # SIGQUIT ignored, which it hands down to every process `docker exec` starts
  # in a box, unlike a dockerd that a service manager started. setsid waits
  # (-w) so that $! lives as long as dockerd does. It is the environment's,
  # not the run's that brought it up: unmarked, so that run's end does not
  # take it for a process its tests left.
  set -m
  env -u TAVRIN_TESTENV_HOLDER setsid -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$DOCKER_DIR" \
    /usr/sbin/dockerd \
    --config-file "$DOCKER_DAEMON_JSON" \
    --data-root "$DOCKER_DIR/data" \
    --exec-root "$DOCKER_DIR/exec" \
    --pidfile "$DOCKER_PIDFILE" \
    -H "unix://$DOCKER_SOCK" \
    --bridge "$DOCKER_BRIDGE" \
    --iptables=false --ip-masq=false --ip-forward=false \
    --cgroup-parent "/$DOCKER_CGROUP" \
    </dev/null >"$DOCKER_DIR/dockerd.log" 2>&1 9>&- &
  pid=$!
  set +m
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    dockerd_pid >/dev/null && dk info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  tail -n 5 "$DOCKER_DIR/dockerd.log" >&2 || true
  die "dockerd did not come up on $DOCKER_SOCK"
}

# Everything the private dockerd made, with the containers in it: they are
# all the test environment's.
stop_dockerd() {
  local pid ids mnt d
  if pid=$(dockerd_pid); then
    mapfile -t ids < <(dk ps -aq 2>/dev/null || true)
    if ((${#ids[@]})); then
      log "removing ${#ids[@]} docker test container(s)"
      dk rm -f -v "${ids[@]}" >/dev/null 2>&1 || true
    fi
    kill -TERM "$pid" 2>/dev/null || true
    # dockerd allows itself 15 s to stop its containers and containerd.
    wait_gone "$pid" 200 || kill -KILL "$pid" 2>/dev/null || true
  fi
  for pid in $(docker_leftover_pids); do
    shim_socket "$pid"
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -d $DOCKER_DIR ]]; then
    while read -r mnt; do
      umount -l "$mnt" 2>/dev/null || true
    done < <(awk -v p="$DOCKER_DIR/" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
    rm -rf --one-file-system "$DOCKER_DIR"
  fi
  rm -f "$DOCKER_SOCK"
  remove_bridge
  # The cgroup parent with whatever a killed dockerd left in it, deepest first.
  find /sys/fs/cgroup/"$DOCKER_CGROUP" /sys/fs/cgroup/*/"$DOCKER_CGROUP" -depth -type d \
    -exec rmdir {} + 2>/dev/null || true
  # The shared folders outside go only when no other dockerd may still use them.
  if [[ -f $DOCKER_MADE_LIST ]]; then
    if ! grep -qsx dockerd /proc/[0-9]*/comm; then
      # Deepest first, whatever order the list was written in.
      while read -r d; do
        if [[ -d $d ]]; then rmdir "$d" 2>/dev/null || true; fi
      done < <(sort -ru "$DOCKER_MADE_LIST")
      rm -f "$DOCKER_MADE_LIST"
    fi
  fi
}

# --- sshd -------------------------------------------------------------------

sshd_alive() { live_pid "$SSHD_PID" "$SSHD_CONFIG" >/dev/null; }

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

# The server side's PATH: the environment's own programs, then the system's
# folders, less /usr/local and any folder that holds a tavrin. Whether the
# server has a tavrin is each test's choice (TAVRIN_TEST_PATH), never the
# machine's: `scripts/setup` installs one in /usr/local/bin, and with it on
# the server's PATH "tavrin is not on the server" could never be tested.
server_path() {
  local d p=$TESTENV/bin
  for d in /usr/sbin /usr/bin /sbin /bin; do
    [[ -e $d/tavrin ]] || p+=:$d
  done
  printf '%s' "$p"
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

  # Root only, keys only. Both engines' tests log in at once, many at a
  # time: the default of ten logins in progress would drop some at random. HOME is moved into the test folder so remote
  # commands never touch the machine's real root home. The engine variables
  # come from the client (SendEnv below), so the server side runs the engine
  # the local side runs, and the remote road is tested against both. The
  # PATH is server_path's.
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
MaxStartups 200
Subsystem sftp internal-sftp
AcceptEnv TAVRIN_HOME TAVRIN_TEST_PATH $ENGINE_ENV_NAMES
SetEnv \"HOME=$home\" \"PATH=$(server_path)\"" && SSHD_CONFIG_CHANGED=1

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
  SendEnv $ENGINE_ENV_NAMES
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
  # replaces the known hosts file; TAVRIN_TEST_SSH_FAIL_TUNNEL fails tunnel runs (the ones with -L).
  write_if_changed "$TESTENV/bin/ssh" "#!/bin/sh
if [ -n \"\${TAVRIN_TEST_SSH_LOG:-}\" ]; then
  for a in \"\$@\"; do printf '%s\\037' \"\$a\"; done >>\"\$TAVRIN_TEST_SSH_LOG\"
  echo >>\"\$TAVRIN_TEST_SSH_LOG\"
fi
if [ -n \"\${TAVRIN_TEST_SSH_FAIL_TUNNEL:-}\" ]; then
  for a in \"\$@\"; do [ \"\$a\" = -L ] && { echo 'tunnel refused by the test' >&2; exit 255; }; done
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
  # First on PATH, so `docker` is the client that matches the private dockerd.
  ln -sfn "$DOCKER_CLIENT" "$TESTENV/bin/docker"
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

# The names engine_vars sets, for either engine: what ssh carries to the
# server side.
ENGINE_ENV_NAMES="TAVRIN_RUNTIME CONTAINERS_CONF CONTAINERS_STORAGE_CONF DOCKER_HOST DOCKER_CONFIG"

# engine_vars ENGINE: NAME=VALUE lines that point the tool and the engine's
# client at this environment's ENGINE.
engine_vars() {
  printf 'TAVRIN_RUNTIME=%s\n' "$1"
  if [[ $1 == podman ]]; then
    printf 'CONTAINERS_CONF=%s\n' "$CONTAINERS_CONF"
    printf 'CONTAINERS_STORAGE_CONF=%s\n' "$CONTAINERS_STORAGE_CONF"
  else
    printf 'DOCKER_HOST=unix://%s\n' "$DOCKER_SOCK"
    printf 'DOCKER_CONFIG=%s\n' "$DOCKER_CLIENT_CONFIG"
  fi
}

# env_text ENGINE: the file to source for running tests against ENGINE.
env_text() {
  local q line
  printf '# tavrin end-to-end test environment (%s); source this file.\n' "$1"
  printf -v q '%q' "$TESTENV"
  printf 'export TAVRIN_TESTENV=%s\n' "$q"
  while IFS= read -r line; do
    printf -v q '%q' "${line#*=}"
    printf 'export %s=%s\n' "${line%%=*}" "$q"
  done < <(engine_vars "$1")
  printf 'export TAVRIN_TEST_SSH_TARGET=%s\n' "$SSH_ALIAS"
  printf 'export TAVRIN_TEST_SSH_PORT=%s\n' "$SSH_PORT"
  printf -v q '%q' "$TESTENV/bin"
  # shellcheck disable=SC2016 # $PATH is expanded where the file is sourced
  printf 'case ":$PATH:" in :%s:*) ;; *) export PATH=%s:"$PATH" ;; esac\n' "$q" "$q"
  # The tests run the tavrin they built, by its path; a folder holding an
  # installed one leaves the PATH, so nothing the suite starts (a script,
  # a shell, the tool's own fallback) can pick the installed one up.
  # shellcheck disable=SC2016
  printf '%s\n' '_tavrin_p=; _tavrin_ifs=$IFS; IFS=:' \
    'for _tavrin_d in $PATH; do [ -e "$_tavrin_d/tavrin" ] || _tavrin_p=${_tavrin_p:+$_tavrin_p:}$_tavrin_d; done' \
    'IFS=$_tavrin_ifs; export PATH="$_tavrin_p"; unset _tavrin_p _tavrin_ifs _tavrin_d'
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

# --- holders ----------------------------------------------------------------

HOLDERS=$TESTENV/holders
HOLDER=${TAVRIN_TESTENV_HOLDER:-}
[[ -z $HOLDER || $HOLDER =~ ^[0-9]+$ ]] || { echo "testenv: bad TAVRIN_TESTENV_HOLDER '$HOLDER'" >&2; exit 2; }

# start_of PID: when the process started (field 22 of its stat, after the
# name in parentheses, which may hold anything): with the pid it names one
# process for good.
start_of() {
  local line rest fields
  read -r line <"/proc/$1/stat" 2>/dev/null || return 1
  rest=${line##*) }
  read -r -a fields <<<"$rest"
  printf '%s\n' "${fields[19]}"
}

hold() {
  [[ -n $HOLDER ]] || return 0
  mkdir -p "$HOLDERS"
  start_of "$HOLDER" >"$HOLDERS/$HOLDER" || rm -f "$HOLDERS/$HOLDER"
}

# Lets go of this run's hold; true when another live run still holds the
# environment (the records of runs that are gone are dropped).
others_hold() {
  local f pid held=1
  [[ -n $HOLDER ]] || return 1
  rm -f "$HOLDERS/$HOLDER"
  for f in "$HOLDERS"/*; do
    [[ -f $f ]] || continue
    pid=${f##*/}
    if [[ $(start_of "$pid" 2>/dev/null) == "$(<"$f")" ]]; then
      log "still used by run $pid; left up"
      held=0
    else
      rm -f "$f"
    fi
  done
  return $held
}

# The recorded runs that are gone (killed outright, their own `down` never
# ran), and this one, which is ending: what they started is to end.
ended_holders() {
  local f pid
  [[ -z $HOLDER ]] || printf '%s\n' "$HOLDER"
  for f in "$HOLDERS"/*; do
    [[ -f $f ]] || continue
    pid=${f##*/}
    [[ $pid == "$HOLDER" || $(start_of "$pid" 2>/dev/null) == "$(<"$f")" ]] || printf '%s\n' "$pid"
  done
}

# --- what the tests started -------------------------------------------------
#
# A run's processes carry its holder's id in their environment
# (TAVRIN_TESTENV_HOLDER, which scripts/test exports), detached ones too: a
# daemon or a tunnel a test left, or the ctest and tests of a run killed
# outright. What the tests started through this environment's sshd carries the
# HOME its sshd sets instead.

# stat_field PID N: field N of the process's stat after its name (0: state,
# 1: parent).
stat_field() {
  local line fields
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a fields <<<"${line##*) }"
  printf '%s\n' "${fields[$2]}"
}

# under PID TOP: whether PID is TOP or runs under it.
under() {
  local up
  for ((up = $1; up > 1; up = $(stat_field "$up" 1 || echo 0))); do
    ((up == $2)) && return 0
  done
  return 1
}

# marked_pids ENTRY...: the processes whose environment holds one of the
# entries, less this script, what it runs and what it runs under.
marked_pids() {
  local pid f e args=()
  for e in "$@"; do args+=(-e "$e"); done
  for f in $(grep -lsxzF "${args[@]}" /proc/[0-9]*/environ); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    # Gone by now (the grep itself, for one).
    [[ -e /proc/$pid ]] || continue
    { under "$pid" $$ || under $$ "$pid"; } && continue
    printf '%s\n' "$pid"
  done
}

# end_marked ENTRY...: ends those processes: SIGTERM, and SIGKILL for what is
# left after a while.
end_marked() {
  local pids i
  (($#)) || return 0
  mapfile -t pids < <(marked_pids "$@")
  ((${#pids[@]})) || return 0
  # Named, so a test that leaves something behind can be found from the log.
  local pid what=()
  for pid in "${pids[@]}"; do what+=("$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-80)"); done
  log "ending ${#pids[@]} process(es) the tests left:$(printf ' [%s]' "${what[@]}")"
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    mapfile -t pids < <(marked_pids "$@")
    ((${#pids[@]})) || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# The environment entries of the runs that ended.
ended_runs_entries() {
  local pid
  while read -r pid; do printf 'TAVRIN_TESTENV_HOLDER=%s\n' "$pid"; done < <(ended_holders)
}

# --- commands ---------------------------------------------------------------

with_lock() {
  mkdir -p "$TESTENV"
  exec 9>"$TESTENV/.lock"
  flock 9
}

cmd_up() {
  local e
  check_engines
  need_root
  install_packages
  with_lock
  hold
  trap '[[ -z $IMAGE_WORK ]] || rm -rf "$IMAGE_WORK"' EXIT
  if has_engine podman; then
    write_engine_config
    ensure_image podman
  fi
  if has_engine docker; then
    ensure_dockerd
    ensure_image docker
  fi
  ensure_sshd
  for e in podman docker; do
    if has_engine "$e"; then
      write_if_changed "$TESTENV/env.$e" "$(env_text "$e")" || true
    else
      rm -f "$TESTENV/env.$e"
    fi
  done
  write_if_changed "$TESTENV/env" "$(env_text "${ENGINES[0]}")" || true
  log "ready (${ENGINES[*]}); source $TESTENV/env.ENGINE"
}

cmd_down() {
  local ended
  [[ -d $TESTENV ]] || return 0
  with_lock
  mapfile -t ended < <(ended_runs_entries)
  if others_hold; then
    end_marked "${ended[@]}"
    return 0
  fi
  # Down for good: whatever the tests started through its sshd goes too.
  end_marked "${ended[@]}" "HOME=$TESTENV/home/root"
  remove_test_containers
  stop_sshd
  stop_dockerd
  rm -rf "$HOLDERS"
}

cmd_purge() {
  local names mnt
  # Asked outright: whoever else holds the environment.
  HOLDER=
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
  env)
    check_engines
    env_text "${2:-${ENGINES[0]}}"
    ;;
  down) cmd_down ;;
  purge) cmd_purge ;;
  *)
    echo "usage: $0 up|env [podman|docker]|down|purge" >&2
    exit 2
    ;;
esac
