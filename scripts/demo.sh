#!/usr/bin/env bash
# Sets up, builds, and tours the zarn program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
ZARN_BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
zarn="$root/build/bin/zarn"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; }
step "$zarn" version
step "$zarn" --help
