// The peer of rubyeval_bench: Node.js's built-in WASI runs the same Policyfile shim on the same
// ruby.wasm module, with the same prepared work directory mounted at /work, and prints its
// times as JSON: a cold run (compile, boot, evaluate) and warm runs (boot, evaluate).
// Run it with --no-turbo-fast-api-calls: a garbage collection inside one of Node's fast WASI
// calls (it happens while the shim loads semverse) crashes Node 20 without that flag.
//   node --no-turbo-fast-api-calls rubyeval_node.mjs MODULE WORKDIR RUNS
import { readFileSync, rmSync } from "node:fs";
import { WASI } from "node:wasi";

const args = ["ruby", "--disable-gems", "-EUTF-8", "-I", "/usr/local/lib/ruby/3.4.0",
  "-I", "/usr/local/lib/ruby/3.4.0/wasm32-wasi", "-e_=0"];
const bootstrap = `begin
  $0 = '/work/.zarn_engine/shim.rb'
  ARGV.replace(['/work/Policyfile.rb', '/work/.zarn_engine/out.json', '/work/.zarn_engine/rubylib', '/zarn/policyfile'])
  load $0
  '0'
rescue SystemExit => e
  e.status.to_s
end
`;
const enc = new TextEncoder();
// Node's WASI object must stay reachable while its instance runs: a collection during a host
// call otherwise frees it under the call.
const keepAlive = [];

function evaluate(mod, workDir) {
  const wasi = new WASI({ version: "preview1", args: [], env: {}, preopens: { "/work": workDir }, returnOnExit: true });
  keepAlive.push(wasi);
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
  const [p, n] = put(bootstrap);
  const ret = ex["rb-eval-string-protect: func(str: string) -> tuple<handle<rb-abi-value>, s32>"](p, n);
  if (new DataView(ex.memory.buffer).getInt32(ret + 4, true) !== 0) throw new Error("ruby evaluation failed");
  return readFileSync(`${workDir}/.zarn_engine/out.json`, "utf8");
}

async function measure(modulePath, workDir, runsText) {
  const outPath = `${workDir}/.zarn_engine/out.json`;
  rmSync(outPath, { force: true });
  let t = performance.now();
  const mod = await WebAssembly.compile(readFileSync(modulePath));
  const result = evaluate(mod, workDir);
  const coldMs = performance.now() - t;
  const runs = [];
  for (let i = 0; i < Number(runsText); i++) {
    rmSync(outPath, { force: true });
    t = performance.now();
    evaluate(mod, workDir);
    runs.push(performance.now() - t);
  }
  return JSON.stringify({ cold_ms: coldMs, run_ms: runs, result });
}

console.log(await measure(...process.argv.slice(2)));
