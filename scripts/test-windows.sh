#!/usr/bin/env bash
# Sets up the Windows toolchain and libraries (first run only), cross-compiles the programs and
# unit tests, runs the unit tests under Wine, then zarn.exe under Wine against the local server
# (scripts/e2e-windows.sh). Extra arguments go to ctest (for example `-R platform_`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_WINDOWS_BUILD_DIR:-$root/build-windows}
lock=${ZARN_BUILD_LOCK:-/tmp/zarn-build.lock}

bash "$root/scripts/build-windows.sh"

export WINEDEBUG=-all
# The run has a Wine prefix of its own: stopping its wineserver at the end (below) ends every
# Wine process in that prefix, so it must not be one that other runs share.
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zarn-wine-test}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: creating the Wine prefix $WINEPREFIX" >&2
  bash "$root/cmake/wine-exec.sh" wineboot -i >/dev/null 2>&1
  "$wineserver" -w
fi

# One wineserver for the whole run. Left alone, it exits a few seconds after its last program,
# and a test program starting just then can fail to reach it; ctest starts one program per case.
"$wineserver" -p || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# The prefix's own services start with the first program and live as long as the server: start
# them here, or they keep the output pipe of the first test program (its test listing) open.
bash "$root/cmake/wine-exec.sh" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Both parts run; any failure makes the script fail. ZARN_WINDOWS_E2E=0 leaves out the second.
status=0
flock "$lock" ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)" "$@" || status=1
if [ "${ZARN_WINDOWS_E2E:-1}" != 0 ]; then
  bash "$root/scripts/e2e-windows.sh" || status=1
fi
exit "$status"
