// One Ruby evaluation on ruby.wasm (reactor start, ruby-init, a small script) with our
// WebAssembly runtime, next to Node.js's built-in WASI running the same module in the same
// run. Prints both times (the best of RUNS, which filters out other load on the machine)
// and their ratio.
//   wasm_ruby_bench [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"

namespace wasm = zarn::platform::wasm;
namespace reactor = zarn::cli::policyfile::rubyeval::reactor;
using Clock = std::chrono::steady_clock;

namespace {

// The script returns a string, {"a":[1,2.5],"b":[1,4,9, and so on up to 2500]}, so the two sides
// can be compared as plain text.
constexpr const char* kCode = R"(require "json"; JSON.generate({"a" => [1, 2.5], "b" => (1..50).map { |i| i * i }}))";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector must not be empty, because the minimum is dereferenced without a check; main makes
// sure of at least one run.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

[[noreturn]] void Die(const std::string& msg) {
  fmt::print(stderr, "wasm_ruby_bench: {}\n", msg);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string path = reactor::RubyWasmModulePath();
  auto bytes = reactor::ReadModule(path);
  if (!bytes) Die(bytes.error().message() + " (run scripts/setup.sh)");

  auto t0 = Clock::now();
  // The module's bytes are moved in, as nothing below needs them. This is timed once, so unlike
  // the evaluation the compile time is a single sample.
  auto mod = wasm::Compile(std::move(*bytes));
  double compile_ms = Ms(Clock::now() - t0);
  if (!mod) Die(mod.error().message());

  std::vector<double> ours;
  std::string result;
  for (int i = 0; i < runs; i++) {
    // Each run times a new store, the interpreter's boot and the evaluation. The compiled module
    // is shared by the runs, so its cost stays out of this figure.
    auto t = Clock::now();
    wasm::RuntimeConfig cfg;
    // A WebAssembly page is 64 KiB, so 8192 pages cap the memory at 512 MiB.
    cfg.memory_limit_pages = 8192;
    wasm::Store store(cfg);
    auto ruby = reactor::RubyReactor::Boot(store, *mod, {}, {"ruby", "--disable-gems", "-EUTF-8", "-e_=0"});
    if (!ruby) Die(ruby.error().message());
    auto out = (*ruby)->EvalToString(kCode);
    if (!out) Die(out.error().message());
    // The clock is read while the interpreter and the store still exist, so tearing them down is
    // not counted.
    ours.push_back(Ms(Clock::now() - t));
    result = *out;
  }

  // Node gets the same module path, run count and script as our side.
  auto node = zarn::platform::process::Run(
      {"node", "--no-warnings", std::string(ZARN_SOURCE_DIR) + "/bench/wasm_ruby_node.mjs", path, std::to_string(runs), kCode});
  if (!node || node->exitCode != 0) Die("node failed: " + (node ? node->err : node.error().message()));
  auto peer = nlohmann::json::parse(node->out);
  if (peer["result"] != result) Die("results differ: " + result + " vs " + peer["result"].get<std::string>());
  double peer_compile = peer["compile_ms"];
  double peer_run = Best(peer["run_ms"].get<std::vector<double>>());
  double our_run = Best(ours);

  fmt::print("ruby.wasm compile:        zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x\n", compile_ms, peer_compile,
             compile_ms / peer_compile);
  fmt::print("ruby.wasm boot+eval:      zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x  (best of {} runs)\n",
             our_run, peer_run, our_run / peer_run, runs);
  // The total adds the compile time to the best boot and evaluation; it was not measured as one
  // stretch.
  fmt::print("ruby.wasm compile+boot+eval: zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x\n", compile_ms + our_run,
             peer_compile + peer_run, (compile_ms + our_run) / (peer_compile + peer_run));
}
