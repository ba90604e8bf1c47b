#!/usr/bin/env bash
# Configures and builds into build/ (or $ZARN_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$root/build}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # paths relative to the checkout, so another clone of the same sources hits the cache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)
built=$(git -C "$root" log -1 --format=%cd --date=format:%Y-%m-%d 2>/dev/null || echo unknown)
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DZARN_COMMIT="$commit" -DZARN_BUILD_DATE="$built" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
