// A CPU-bound WebAssembly module (bench/wasm_cpu_checksum.wat: a fill and FNV-1a loop over
// memory) on our runtime, next to Node.js running the same binary in the same run.
// Each side reports its best of RUNS, which filters out other load on the machine.
//   wasm_cpu_bench [BYTES] [ROUNDS] [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/wasm/runtime.h"

namespace wasm = zarn::platform::wasm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] static void Die(const std::string& msg) {
  fmt::print(stderr, "wasm_cpu_bench: {}\n", msg);
  std::exit(1);
}

int main(int argc, char** argv) {
  // The default is 4 << 20 = 4,194,304 bytes, or 4 MiB.
  int n = argc > 1 ? std::atoi(argv[1]) : 4 << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
  // At least one run, so that the loop below always sets both the best time and the result.
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::path wasm_path = fs::path(ZARN_BUILD_DIR) / "bench" / "wasm_cpu_checksum.wasm";
  // The text module is converted on every start, and both runtimes then load the binary written
  // here.
  auto conv = zarn::platform::process::Run(
      {"wat2wasm", std::string(ZARN_SOURCE_DIR) + "/bench/wasm_cpu_checksum.wat", "-o", wasm_path.string()});
  if (!conv || conv->exitCode != 0) Die("wat2wasm failed: " + (conv ? conv->err : conv.error().message()));
  std::ifstream in(wasm_path, std::ios::binary);
  // The empty braces become a default stream iterator, which marks the end of the input, so the
  // whole file is read.
  auto mod = wasm::Compile(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
  if (!mod) Die(mod.error().message());

  wasm::Store store;
  auto inst = store.Instantiate(*mod, {});
  if (!inst) Die(inst.error().message());
  wasm::Value args[] = {wasm::Value::I32(n), wasm::Value::I32(rounds)};
  // Starts above any real time, so the first run always replaces it.
  double ours = 1e300;
  uint32_t result = 0;
  for (int i = 0; i < runs; i++) {
    // Only the call is timed. Compiling and instantiating happened once above, and every run uses
    // that same instance.
    auto t = Clock::now();
    auto r = store.Call(wasm::ExportedFunc(*inst, "run"), args);
    ours = std::min(ours, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!r) Die(r.error().message());
    // Read as unsigned so that a checksum with its top bit set still equals the number in Node's
    // JSON and prints as eight hex digits: -1 becomes 4294967295, shown as ffffffff.
    result = static_cast<uint32_t>((*r)[0].i32());
  }

  auto node = zarn::platform::process::Run({"node", std::string(ZARN_SOURCE_DIR) + "/bench/wasm_cpu_node.mjs",
                                            wasm_path.string(), std::to_string(n), std::to_string(rounds),
                                            std::to_string(runs)});
  if (!node || node->exitCode != 0) Die("node failed: " + (node ? node->err : node.error().message()));
  auto peer = nlohmann::json::parse(node->out);
  // The times are comparable only if both sides computed the same checksum.
  if (peer["result"].get<uint32_t>() != result) Die("results differ");
  double theirs = peer["ms"];
  fmt::print("checksum loop ({} bytes x {} rounds, result {:08x}): zarn {:.1f} ms   node {:.1f} ms   ratio {:.2f}x"
             "  (best of {} runs)\n",
             n, rounds, result, ours, theirs, ours / theirs, runs);
}
