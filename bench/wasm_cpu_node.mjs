// The peer of wasm_cpu_bench: runs the checksum module's export in Node.js and prints the
// time and result as JSON.   node wasm_cpu_node.mjs MODULE N ROUNDS
import { readFileSync } from "node:fs";

const [modulePath, n, rounds] = process.argv.slice(2);
const { instance } = await WebAssembly.instantiate(readFileSync(modulePath));
const t = performance.now();
const result = instance.exports.run(Number(n), Number(rounds)) >>> 0;
console.log(JSON.stringify({ ms: performance.now() - t, result }));
