#!/usr/bin/env bash
# Installs the dependencies of a project moved into a tavrin box, with the
# package tools that the box already has; it installs no missing runtime.
# usage: deps.sh BOX DIR
set -euo pipefail

box=${1:?usage: deps.sh BOX DIR}
dir=${2:?usage: deps.sh BOX DIR}

# Box-side paths and tool names go as words of their own: no shell in the box
# reads them, so a name holding a quote stays a name.
in_dir() { tavrin exec "$box" --cwd "$dir" -- "$@"; }
has_tool() {
  tavrin exec "$box" -- sh -c 'command -v "$1" >/dev/null 2>&1' sh "$1" >/dev/null 2>&1
}
has_file() { tavrin exec "$box" -- test -f "$dir/$1" >/dev/null 2>&1; }

# TOOL NOTE COMMAND...: runs the install command when the tool is there;
# otherwise, or when it fails, says so and goes on.
install() {
  local tool=$1 note=$2
  shift 2
  if has_tool "$tool" && in_dir "$@"; then
    return 0
  fi
  echo "note: $note is not installed in the box"
}

if has_file package.json; then
  if has_file pnpm-lock.yaml; then
    install pnpm pnpm pnpm install --frozen-lockfile
  elif has_file yarn.lock; then
    install yarn yarn yarn install --frozen-lockfile
  elif has_file package-lock.json; then
    install npm npm npm ci
  else
    install npm npm npm install
  fi
fi
if has_file Cargo.toml; then
  install cargo cargo cargo fetch
fi
if has_file go.mod; then
  install go go go mod download
fi
if has_file requirements.txt; then
  install python3 python3/pip python3 -m pip install -r requirements.txt
fi
if has_file pyproject.toml; then
  install python3 python3/pip python3 -m pip install -e .
fi
if has_file Gemfile; then
  install bundle bundler bundle install
fi
exit 0
