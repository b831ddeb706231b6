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

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(git -C "$repo" rev-parse --show-toplevel)
dest=${dest:-/data/home/$(basename "$root")}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

node "$here/repo-files.mjs" --list0 "$root" >"$tmp/files.list"
tar -C "$root" --null -cf "$tmp/repo.tar" -T "$tmp/files.list"
if ((git)); then
  tar -C "$root" -rf "$tmp/repo.tar" .git
fi
tavrin push "$box" "$tmp/repo.tar" /tmp/tavrin-move.tar >/dev/null
# The destination goes to the box's shell as an argument, never inside its text.
tavrin exec "$box" -- sh -c 'mkdir -p "$1" && tar -xf "$2" -C "$1" && rm "$2"' \
  sh "$dest" /tmp/tavrin-move.tar
if ((git)); then
  tavrin exec "$box" --cwd "$dest" -- 'git status --short'
fi
bash "$here/deps.sh" "$box" "$dest"
echo "moved $root to $box:$dest"
