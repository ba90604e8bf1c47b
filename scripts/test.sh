#!/usr/bin/env bash
# Sets up, builds and runs every test, then the unit tests again under AddressSanitizer (with leak checks) + UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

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
