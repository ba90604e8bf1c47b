#!/usr/bin/env bash
# `zarn policy install` of the example Policyfile the first time ever (an empty cache: no
# translated code, no interpreter image), against another build of zarn run side by side, for
# example one from before interpreter images existed:
#   git worktree add /tmp/zarn-peer <commit> && (cd /tmp/zarn-peer && bash scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo)
#   bash bench/first_install_bench.sh /tmp/zarn-peer/build/bin/zarn [RUNS]
# The two runs alternate; both must write the same lock. Prints best and median of each and the
# ratio of the bests (ours / peer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peer=${1:?usage: first_install_bench.sh PEER_ZARN [RUNS]}
runs=${2:-5}
ours=${ZARN_BIN:-$root/build/bin/zarn}
export ZARN_RUBY_WASM_DIR=${ZARN_RUBY_WASM_DIR:-${ZARN_SETUP_CACHE:-$HOME/.cache/zarn-setup}/ruby-wasm-2.10.1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

once() {  # once NAME BINARY: prints milliseconds
  local name=$1 bin=$2
  rm -rf "$work/$name"
  cp -r "$root/examples/policyfile" "$work/$name"
  rm -f "$work/$name/Policyfile.lock.json"
  local start end
  start=$(date +%s%N)
  (cd "$work/$name" && XDG_CACHE_HOME="$work/cache-$name" "$bin" policy install >"$work/$name.out" 2>&1) ||
    { cat "$work/$name.out" >&2; exit 1; }
  end=$(date +%s%N)
  rm -rf "$work/cache-$name"
  echo $(((end - start) / 1000000))
}

declare -a a b
for ((i = 0; i < runs; i++)); do
  a+=("$(once ours "$ours")")
  b+=("$(once peer "$peer")")
  cmp -s "$work/ours/Policyfile.lock.json" "$work/peer/Policyfile.lock.json" ||
    { echo "the two builds wrote different locks" >&2; exit 1; }
done
stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "best %d ms  median %d ms", v[1], v[int((NR+1)/2)]}'; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
echo "policy install, first ever: zarn $(stats "${a[@]}")   peer $(stats "${b[@]}")   ratio $(awk -v x="$(best "${a[@]}")" -v y="$(best "${b[@]}")" 'BEGIN {printf "%.2fx", x / y}')"
