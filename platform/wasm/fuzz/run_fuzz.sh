#!/usr/bin/env bash
# Builds the decoder/validator fuzz target with clang and libFuzzer in its own build
# directory and runs it for a bounded time, seeded with the conformance modules.
#   run_fuzz.sh BUILD_DIR [SECONDS] [SUITE_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:?build directory}
seconds=${2:-60}
suite=${3:-$src/../shared/wasm-testsuite}

if ! command -v clang++ >/dev/null; then
  echo "run_fuzz: clang++ is required (scripts/setup.sh installs it)" >&2
  exit 1
fi
# Under the sanitizers clang spends a quarter of an hour on the interpreter's computed-goto
# dispatch alone; the target runs the same operations through the switch dispatch instead.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -DZARN_WASM_SWITCH_DISPATCH"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
fi
cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_UNIT_ONLY=ON -DZARN_WASM_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target zarn-wasm-fuzz -j2

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
mkdir -p "$seeds" "$corpus"
if [ -z "$(ls -A "$seeds")" ] && [ -d "$suite" ]; then
  for wast in "$suite"/*.wast; do
    name=$(basename "$wast" .wast)
    wast2json "$wast" -o "$seeds/$name.json" >/dev/null 2>&1 || true
  done
  rm -f "$seeds"/*.json "$seeds"/*.wat
fi
ASAN_OPTIONS=detect_leaks=1 "$build/platform/wasm/fuzz/zarn-wasm-fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$corpus" "$seeds"
