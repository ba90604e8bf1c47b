#!/usr/bin/env bash
# Cross-compiles the Windows programs and unit tests into build-windows/ (or
# $ZARN_WINDOWS_BUILD_DIR): build-windows/bin/zarn.exe. Sets up the toolchain and the libraries
# first. It takes the shared build lock itself (do not wrap it in flock). Arguments starting with
# -D go to the configure step (for example `-DZARN_UNIT_ONLY=ON`), the others to `cmake --build`
# (for example `--target platform_errors_test`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_WINDOWS_BUILD_DIR:-$root/build-windows}
lock=${ZARN_BUILD_LOCK:-/tmp/zarn-build.lock}

configure=() build_args=()
for a in "$@"; do
  case $a in
    -D*) configure+=("$a") ;;
    *) build_args+=("$a") ;;
  esac
done

deps=$(bash "$root/scripts/setup-windows.sh" | tail -n 1)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
# A new prefix (other sources or recipe) invalidates every library the cache found.
mkdir -p "$build"
if [ "$(cat "$build/.windows-deps" 2>/dev/null)" != "$deps" ]; then
  rm -f "$build/CMakeCache.txt"
  printf '%s\n' "$deps" >"$build/.windows-deps"
fi
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)
built=$(git -C "$root" log -1 --format=%cd --date=format:%Y-%m-%d 2>/dev/null || echo unknown)
flock "$lock" cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
  -DZARN_WINDOWS_DEPS="$deps" "${launcher[@]}" -DZARN_COMMIT="$commit" -DZARN_BUILD_DATE="$built" "${configure[@]}" >/dev/null
flock "$lock" nice cmake --build "$build" -j "$(nproc)" "${build_args[@]}"
