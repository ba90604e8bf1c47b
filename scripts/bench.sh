#!/usr/bin/env bash
# Builds and runs every benchmark (or the ones named: scripts/bench.sh version_bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ZARN_BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$root/build/bench"
names=("$@")
if ((${#names[@]} == 0)); then
  for b in *_bench; do names+=("$b"); done
fi
for b in "${names[@]}"; do
  echo "== $b"
  "./$b"
done
