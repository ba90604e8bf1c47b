// The peer of wasm_ruby_bench: Node.js's built-in WASI runs the same ruby.wasm module the
// same way (reactor start, ruby-init, one evaluation) and prints its times as JSON.
//   node wasm_ruby_node.mjs MODULE RUNS CODE
import { readFileSync } from "node:fs";
import { WASI } from "node:wasi";

const [modulePath, runsText, code] = process.argv.slice(2);
const args = ["ruby", "--disable-gems", "-EUTF-8", "-e_=0"];
const enc = new TextEncoder();

const bytes = readFileSync(modulePath);
let t = performance.now();
const mod = await WebAssembly.compile(bytes);
const compileMs = performance.now() - t;

function boot() {
  const wasi = new WASI({ version: "preview1", args: [], env: {}, returnOnExit: true });
  const handles = [];
  const imports = {
    wasi_snapshot_preview1: wasi.wasiImport,
    canonical_abi: {
      "resource_new_rb-abi-value": (v) => handles.push(v) - 1,
      "resource_get_rb-abi-value": (h) => handles[h],
    },
  };
  for (const imp of WebAssembly.Module.imports(mod)) {
    imports[imp.module] ??= {};
    imports[imp.module][imp.name] ??= () => {
      throw new Error(`unsupported import ${imp.module}.${imp.name}`);
    };
  }
  const inst = new WebAssembly.Instance(mod, imports);
  wasi.initialize(inst);
  const ex = inst.exports;
  const put = (s) => {
    const b = enc.encode(s + "\0");
    const p = ex.cabi_realloc(0, 0, 1, b.length);
    new Uint8Array(ex.memory.buffer, p, b.length).set(b);
    return [p, b.length];
  };
  const list = ex.cabi_realloc(0, 0, 4, args.length * 8);
  args.forEach((a, i) => {
    const [p, n] = put(a);
    const dv = new DataView(ex.memory.buffer);
    dv.setUint32(list + i * 8, p, true);
    dv.setUint32(list + i * 8 + 4, n, true);
  });
  ex["ruby-init: func(args: list<string>) -> ()"](list, args.length);
  return { ex, put };
}

function evalToString({ ex, put }, src) {
  const [p, n] = put(src);
  const ret = ex["rb-eval-string-protect: func(str: string) -> tuple<handle<rb-abi-value>, s32>"](p, n);
  const dv = new DataView(ex.memory.buffer);
  if (dv.getInt32(ret + 4, true) !== 0) throw new Error("ruby evaluation failed");
  const s = ex["rstring-ptr: func(value: handle<rb-abi-value>) -> string"](dv.getUint32(ret, true));
  const dv2 = new DataView(ex.memory.buffer);
  const out = new TextDecoder().decode(
    new Uint8Array(ex.memory.buffer, dv2.getUint32(s, true), dv2.getUint32(s + 4, true)));
  ex["cabi_post_rstring-ptr"](s);
  return out;
}

const runs = [];
let result = "";
for (let i = 0; i < Number(runsText); i++) {
  t = performance.now();
  result = evalToString(boot(), code);
  runs.push(performance.now() - t);
}
console.log(JSON.stringify({ compile_ms: compileMs, run_ms: runs, result }));
