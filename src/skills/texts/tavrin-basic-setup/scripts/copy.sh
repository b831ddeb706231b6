#!/usr/bin/env bash
# Copies approved config files from the user's home into a tavrin box.
# usage: copy.sh BOX [--dry-run] [FILE...]   (paths are relative to $HOME)
set -euo pipefail

case ${1:-} in -h|--help) sed -n '2,3p' "$0"; exit 0 ;; esac
box=${1:?usage: copy.sh BOX [--dry-run] [FILE...]}
shift

dry=0
paths=()
for arg in "$@"; do
  case $arg in
    --dry-run) dry=1 ;;
    -h|--help) sed -n '2,3p' "$0"; exit 0 ;;
    -*) echo "copy.sh: unknown option $arg" >&2; exit 2 ;;
    *) paths+=("$arg") ;;
  esac
done
if ((${#paths[@]} == 0)); then
  paths=(.gitconfig .config/git/config .vimrc .tmux.conf .bash_aliases .zshrc)
fi

for path in "${paths[@]}"; do
  if [[ $path == /* || $path == *..* ]]; then
    echo "copy.sh: unsafe path $path" >&2
    exit 2
  fi
  src=$HOME/$path
  if [[ -L $src ]]; then
    echo "skip $path (symlink)" >&2
    continue
  fi
  if [[ ! -f $src ]]; then
    echo "skip $path (not a regular file)" >&2
    continue
  fi
  dest=/data/home/$path
  if ((dry)); then
    echo "would copy $path -> $box:$dest"
    continue
  fi
  # Box-side paths go as words of their own: no shell in the box reads them.
  tavrin exec "$box" -- mkdir -p "${dest%/*}"
  tavrin push "$box" "$src" "$dest" >/dev/null
  tavrin exec "$box" -- chmod 600 "$dest"
  echo "copied $path"
done
