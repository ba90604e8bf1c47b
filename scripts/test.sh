#!/usr/bin/env bash
# Sets up, builds and runs every test, then the unit tests again under AddressSanitizer (with leak
# checks) + UBSan, then the Windows build's unit tests under Wine. ZARN_WINDOWS=0 leaves the
# Windows part out; the Wine end-to-end run is scripts/test-windows.sh's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

windows=${ZARN_WINDOWS:-1}
deps_pid=
deps_log="$root/build-windows-unit/deps.log"
if [ "$windows" != 0 ]; then
  # The Windows libraries build (first run only) beside the native build: their configure steps
  # leave a core idle most of the time.
  echo "== Windows libraries (in the background, log: $deps_log)"
  mkdir -p "$root/build-windows-unit"
  # A session of its own, so a failure here stops the whole background build.
  setsid nice bash "$root/scripts/setup-windows.sh" >"$deps_log" 2>&1 &
  deps_pid=$!
  trap '[ -n "$deps_pid" ] && kill -- -"$deps_pid" 2>/dev/null || true' EXIT
fi

echo "== build"
ZARN_BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
echo "== tests"
# "pending" tests have not passed a run yet; `ctest -L pending` runs them on their own.
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" -LE pending)

echo "== sanitizer build (unit tests)"
ZARN_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DZARN_SANITIZE=ON -DZARN_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
echo "== sanitizer tests"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" -L unit)

if [ "$windows" != 0 ]; then
  echo "== Windows libraries (waiting for the background build)"
  status=0
  wait "$deps_pid" || status=$?
  deps_pid=
  if [ "$status" != 0 ]; then
    cat "$deps_log" >&2
    echo "test: building the Windows libraries failed" >&2
    exit 1
  fi
  echo "== Windows build (unit tests) and the unit tests under Wine"
  export ZARN_WINDOWS_BUILD_DIR="$root/build-windows-unit"
  bash "$root/scripts/build-windows.sh" -DZARN_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Release
  ZARN_WINDOWS_E2E=0 bash "$root/scripts/test-windows.sh"
fi
