// The peer of wasm_cpu_bench: runs the checksum module's export in Node.js and prints the
// best time of RUNS and the result as JSON.   node wasm_cpu_node.mjs MODULE N ROUNDS RUNS
import { readFileSync } from "node:fs";

const [modulePath, n, rounds, runs] = process.argv.slice(2);
const { instance } = await WebAssembly.instantiate(readFileSync(modulePath));
let best = Infinity;
let result = 0;
for (let i = 0; i < Number(runs); i++) {
  const t = performance.now();
  result = instance.exports.run(Number(n), Number(rounds)) >>> 0;
  best = Math.min(best, performance.now() - t);
}
console.log(JSON.stringify({ ms: best, result }));
