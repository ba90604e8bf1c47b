#!/bin/sh
# End-to-end check of zarn-wasm-run: a WASI command writes to standard output, to a mounted
# directory and exits with its own status.
set -eu
run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"
cat > "$work/cmd.wat" <<'WAT'
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open"
    (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (data (i32.const 100) "hello from wasm\n")
  (data (i32.const 200) "out.txt")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 100))
    (i32.store (i32.const 4) (i32.const 16))
    (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
    ;; create /data/out.txt (fd 3 is the first mount) and write the same line into it
    (drop (call $open (i32.const 3) (i32.const 0) (i32.const 200) (i32.const 7) (i32.const 1)
      (i64.const 64) (i64.const 0) (i32.const 0) (i32.const 16)))
    (drop (call $write (i32.load (i32.const 16)) (i32.const 0) (i32.const 1) (i32.const 8)))
    (call $exit (i32.const 7))))
WAT
wat2wasm "$work/cmd.wat" -o "$work/cmd.wasm"
status=0
out=$("$run" --dir "/data=$work/data" "$work/cmd.wasm") || status=$?
[ "$out" = "hello from wasm" ] || { echo "unexpected output: $out"; exit 1; }
[ "$status" = 7 ] || { echo "unexpected status: $status"; exit 1; }
[ "$(cat "$work/data/out.txt")" = "hello from wasm" ] || { echo "mounted file not written"; exit 1; }
status=0
"$run" --dir "/data=$work/data:ro" "$work/cmd.wasm" >/dev/null || status=$?
[ "$status" = 7 ] && [ "$(cat "$work/data/out.txt")" = "hello from wasm" ] || { echo "read-only mount misbehaved"; exit 1; }
echo "1 passed, 0 failed"
