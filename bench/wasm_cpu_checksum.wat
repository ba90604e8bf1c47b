;; A CPU-bound module for wasm_cpu_bench: fills memory with a pseudo-random byte sequence,
;; then folds FNV-1a over it `rounds` times.
(module
  (memory (export "memory") 256)
  (func (export "run") (param $n i32) (param $rounds i32) (result i32)
    (local $i i32) (local $x i32) (local $h i32) (local $r i32)
    (local.set $x (i32.const 12345))
    (block $filled
      (loop $fill
        (br_if $filled (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 1103515245)) (i32.const 12345)))
        (i32.store8 (local.get $i) (i32.shr_u (local.get $x) (i32.const 16)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $fill)))
    (local.set $h (i32.const 2166136261))
    (block $rounds_done
      (loop $round
        (br_if $rounds_done (i32.ge_u (local.get $r) (local.get $rounds)))
        (local.set $i (i32.const 0))
        (block $bytes_done
          (loop $byte
            (br_if $bytes_done (i32.ge_u (local.get $i) (local.get $n)))
            (local.set $h
              (i32.mul (i32.xor (local.get $h) (i32.load8_u (local.get $i))) (i32.const 16777619)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br $byte)))
        (local.set $r (i32.add (local.get $r) (i32.const 1)))
        (br $round)))
    (local.get $h)))
