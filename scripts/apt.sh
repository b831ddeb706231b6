# apt-get that waits its turn. Sourced by scripts/setup, scripts/test and
# tests/env/testenv.sh, so two of them started at once on a fresh machine
# (or beside an unattended upgrade) do not fail on the package manager's
# locks.
#
# DPkg::Lock::Timeout makes install wait for dpkg's locks; `update` takes the
# lock of the package lists as well, and apt 2.6 does not wait for that one
# whatever the option says: it fails at once with "Could not get lock
# /var/lib/apt/lists/lock". Such a run is tried again until the lock frees or
# APT_LOCK_SECONDS have passed.

APT_LOCK_SECONDS=${APT_LOCK_SECONDS:-600}

# apt_get VERB ARGS...: `apt-get VERB ARGS...`, waiting for the locks. Its
# output and status are apt-get's own. APT_GET, when set, is the command to
# run instead of plain apt-get (for example through sudo).
apt_get() {
  local waited=0 status err cmd=(apt-get)
  if [[ -n ${APT_GET+x} ]]; then cmd=("${APT_GET[@]}"); fi
  while :; do
    # Its standard output goes on as it comes; its standard error is held
    # to be read, then passed on.
    status=0
    { err=$("${cmd[@]}" "$1" -o "DPkg::Lock::Timeout=$APT_LOCK_SECONDS" "${@:2}" 2>&1 >&3 3>&-); } 3>&1 || status=$?
    if ((status != 0 && waited < APT_LOCK_SECONDS)) && [[ $err == *"Could not get lock"* ]]; then
      sleep 2
      waited=$((waited + 2))
      continue
    fi
    [[ -z $err ]] || printf '%s\n' "$err" >&2
    return "$status"
  done
}
