#!/usr/bin/env bash
# Copies a git checkout into a tavrin box: the SKILL.md steps in one go.
# usage: move.sh REPO BOX [--dest PATH] [--no-git]
set -euo pipefail

case ${1:-} in -h|--help) sed -n '2,3p' "$0"; exit 0 ;; esac
repo=${1:?usage: move.sh REPO BOX [--dest PATH] [--no-git]}
box=${2:?usage: move.sh REPO BOX [--dest PATH] [--no-git]}
shift 2
dest=
git=1
while (($#)); do
  case $1 in
    --dest) dest=${2:?--dest needs a path}; shift ;;
    --no-git) git=0 ;;
    -h|--help) sed -n '2,3p' "$0"; exit 0 ;;
    *) echo "move.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in git tar node tavrin; do
  command -v "$tool" >/dev/null 2>&1 || { echo "move.sh: $tool is not installed on this machine" >&2; exit 1; }
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(git -C "$repo" rev-parse --show-toplevel)
dest=${dest:-/data/home/$(basename "$root")}

# A linked worktree's (or a submodule's) .git is a file naming a folder on
# this machine, which the box does not have.
if ((git)) && [[ ! -d $root/.git || -L $root/.git ]]; then
  echo "move.sh: $root keeps its git data elsewhere (a linked worktree or a submodule);" \
    "move the main checkout, or pass --no-git to move the files only" >&2
  exit 2
fi

# What the box needs, named before anything is copied.
needed=(tar)
((git)) && needed+=(git)
missing=$(tavrin exec "$box" -- sh -c 'for t; do command -v "$t" >/dev/null 2>&1 || printf "%s " "$t"; done' \
  sh "${needed[@]}")
if [[ -n $missing ]]; then
  echo "move.sh: the box $box has no ${missing% }; install it there first" \
    "(for example: tavrin exec $box -- apk add ${missing% }, or apt-get install)" >&2
  exit 1
fi

tmp=$(mktemp -d)
boxtar=
copied=0
cleanup() {
  local status=$?
  rm -rf "$tmp"
  if [[ -n $boxtar ]]; then tavrin exec "$box" -- rm -f "$boxtar" >/dev/null 2>&1 || true; fi
  # The files are in the box by now: say so, rather than leave the caller to
  # think nothing happened, or copy them all again.
  if ((copied && status != 0)); then
    echo "move.sh: $root was copied to $box:$dest, but a step after the copy failed (status $status);" \
      "finish it there (git status, then the dependencies: deps.sh $box $dest)" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

node "$here/repo-files.mjs" --list0 "$root" >"$tmp/files.list"
# Only the listed files: a folder is never packed whole, and no name is read
# as an option.
tar -C "$root" --null --no-recursion --verbatim-files-from -cf "$tmp/repo.tar" -T "$tmp/files.list"
if ((git)); then
  tar -C "$root" -rf "$tmp/repo.tar" .git
fi
# A name of this run's own in the box, so moves at the same time never mix.
boxtar=$(tavrin exec "$box" -- mktemp /tmp/tavrin-move.XXXXXXXX)
tavrin push "$box" "$tmp/repo.tar" "$boxtar" >/dev/null
# The destination goes to the box's shell as an argument, never inside its text.
# The files become the box user's own, whoever owns them here: git in the box
# refuses a checkout owned by another user.
tavrin exec "$box" -- sh -c 'mkdir -p "$1" && tar --no-same-owner -xf "$2" -C "$1" && rm "$2"' \
  sh "$dest" "$boxtar"
boxtar=
copied=1
if ((git)); then
  tavrin exec "$box" --cwd "$dest" -- 'git status --short'
fi
bash "$here/deps.sh" "$box" "$dest"
echo "moved $root to $box:$dest"
