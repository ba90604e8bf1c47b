// One Policyfile evaluation through the Engine (the embedded shim, semverse, a fresh work
// directory), cold (obtain and compile the release, then evaluate) and on a prepared Engine,
// next to Node.js's built-in WASI evaluating the same shim on the same module in the same run;
// then `zarn policy install` of the example Policyfile in a new process, the first time (no
// interpreter image on disk yet) and later (image on disk), next to a new Node process
// evaluating the same Policyfile. Times are the best of RUNS.
//   rubyeval_bench [RUNS] [first]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/policyfile/rubyeval/embedded.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/process/process.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"

namespace rubyeval = zarn::cli::policyfile::rubyeval;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPolicyfile = R"rb(
require 'set'
name 'bench'
default_source :vendry
tiers = Set.new(%w[app db cache])
run_list(*tiers.map { |t| "recipe[#{t}::default]" })
%w[app db cache].each_with_index { |cb, i| cookbook cb, "~> #{i + 1}.0", path: "../cookbooks/#{cb}" }
20.times { |i| default['ports']["p#{i}"] = 8000 + i }
override['mode'] = 'bench'
)rb";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& msg) {
  fmt::print(stderr, "rubyeval_bench: {}\n", msg);
  std::exit(1);
}

void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The wall time of a new process.
double TimeProcess(const std::vector<std::string>& argv, const std::string& dir = "") {
  auto t = Clock::now();
  zarn::platform::process::Options o;
  o.dir = dir;
  auto r = zarn::platform::process::Run(argv, o);
  double ms = Ms(Clock::now() - t);
  if (!r || r->exitCode != 0) Die(fmt::format("{} failed: {}", argv[0], r ? r->out + r->err : r.error().message()));
  return ms;
}

// The first evaluations of an Engine with no interpreter image anywhere (boot, capture, save)
// against an Engine that boots for every evaluation, as before images: a Policyfile and a
// metadata.rb, the two shims a `policy install` runs.
void FirstEvaluationsBench(const std::string& policyfile, const fs::path& tmp, int runs) {
  std::string metadata = (fs::path(ZARN_SOURCE_DIR) / "examples" / "policyfile" / "cookbooks" / "tools" / "metadata.rb").string();
  auto first = [&](bool bootEveryTime, int i) {
    rubyeval::EngineOptions o = rubyeval::EngineOptions::BuiltIn();
    o.CacheDir = (tmp / fmt::format("first-{}-{}", bootEveryTime, i)).string();
    o.BootEveryTime = bootEveryTime;
    rubyeval::Engine engine(o);
    if (auto st = engine.Prepare(zarn::api::Context::Background()); !st) Die(st.error().message());
    auto t = Clock::now();
    rubyeval::EvaluatedPolicy policy;
    rubyeval::MetadataResult md;
    std::string raw;
    if (auto st = engine.EvaluateFileWithRaw(zarn::api::Context::Background(), policyfile, &policy, &raw); !st)
      Die(st.error().message());
    if (auto st = engine.EvaluateMetadataFile(zarn::api::Context::Background(), metadata, &md); !st)
      Die(st.error().message());
    return Ms(Clock::now() - t);
  };
  std::vector<double> imaged, booted;
  for (int i = 0; i < runs; i++) {
    imaged.push_back(first(false, i));
    booted.push_back(first(true, i));
  }
  fmt::print("first evaluations, no image yet (Policyfile, metadata.rb): zarn {:8.1f} ms   booting each time {:8.1f} ms"
             "   ratio {:.2f}x\n",
             Best(imaged), Best(booted), Best(imaged) / Best(booted));
}

void InstallBench(int runs) {
  fs::path tmp = fs::temp_directory_path() / fmt::format("rubyeval-install-bench-{}", ::getpid());
  fs::path example = fs::path(ZARN_SOURCE_DIR) / "examples" / "policyfile";
  fs::create_directories(tmp);
  fs::copy(example, tmp / "policy", fs::copy_options::recursive);
  // A cache of our own: the first install finds no interpreter image there.
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  std::string zarn = std::string(ZARN_BUILD_DIR) + "/bin/zarn";
  fs::path lock = tmp / "policy" / "Policyfile.lock.json";
  double first = TimeProcess({zarn, "policy", "install"}, (tmp / "policy").string());
  std::vector<double> ours;
  for (int i = 0; i < runs; i++) {
    fs::remove(lock);
    ours.push_back(TimeProcess({zarn, "policy", "install"}, (tmp / "policy").string()));
  }

  fs::path work = tmp / "work";
  fs::copy(example, work, fs::copy_options::recursive);
  Write(work / ".zarn_engine" / "shim.rb", rubyeval::PolicyfileShim());
  for (size_t i = 0; i < rubyeval::kEmbeddedFileCount; i++) {
    std::string_view path = rubyeval::kEmbeddedFiles[i].path;
    if (path.rfind("rubylib/", 0) != 0) continue;
    Write(work / ".zarn_engine" / std::string(path),
          {reinterpret_cast<const char*>(rubyeval::kEmbeddedFiles[i].data), rubyeval::kEmbeddedFiles[i].size});
  }
  std::vector<double> peer;
  for (int i = 0; i < runs; i++) {
    peer.push_back(TimeProcess({"node", "--no-warnings", "--no-turbo-fast-api-calls",
                                std::string(ZARN_SOURCE_DIR) + "/bench/rubyeval_node.mjs",
                                zarn::cli::policyfile::rubyeval::reactor::RubyWasmModulePath(), work.string(), "0"}));
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  fmt::print("policy install, new process, first ever (no image):   zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x\n",
             first, Best(peer), first / Best(peer));
  fmt::print("policy install, new process, image on disk:           zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x"
             "  (best of {} runs; node: a new process evaluating the same Policyfile)\n",
             Best(ours), Best(peer), Best(ours) / Best(peer), runs);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::setenv("ZARN_RUBY_WASM_DIR", zarn::cli::policyfile::rubyeval::reactor::RubyWasmDir().c_str(), 1);
  fs::path tmp = fs::temp_directory_path() / fmt::format("rubyeval-bench-{}", ::getpid());
  fs::create_directories(tmp);
  Write(tmp / "policy" / "Policyfile.rb", kPolicyfile);
  std::string policyfile = (tmp / "policy" / "Policyfile.rb").string();
  // "first" measures the first evaluations alone (for profiling them).
  if (argc > 2 && std::string_view(argv[2]) == "first") {
    FirstEvaluationsBench(policyfile, tmp, runs);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
  }

  // Cold: a new Engine obtains (verifies) the release, compiles it and evaluates.
  rubyeval::EngineOptions options = rubyeval::EngineOptions::BuiltIn();
  options.CacheDir = (tmp / "cache").string();
  auto t = Clock::now();
  rubyeval::Engine engine(options);
  rubyeval::EvaluatedPolicy policy;
  std::string raw;
  auto st = engine.EvaluateFileWithRaw(zarn::api::Context::Background(), policyfile, &policy, &raw);
  double cold = Ms(Clock::now() - t);
  if (!st) Die(st.error().message());

  std::vector<double> ours;
  for (int i = 0; i < runs; i++) {
    t = Clock::now();
    st = engine.EvaluateFileWithRaw(zarn::api::Context::Background(), policyfile, &policy, &raw);
    ours.push_back(Ms(Clock::now() - t));
    if (!st) Die(st.error().message());
  }

  // The same work directory for the peer: the Policyfile, the shim and semverse.
  fs::path work = tmp / "work";
  Write(work / "Policyfile.rb", kPolicyfile);
  Write(work / ".zarn_engine" / "shim.rb", rubyeval::PolicyfileShim());
  for (size_t i = 0; i < rubyeval::kEmbeddedFileCount; i++) {
    std::string_view path = rubyeval::kEmbeddedFiles[i].path;
    if (path.rfind("rubylib/", 0) != 0) continue;
    Write(work / ".zarn_engine" / std::string(path),
          {reinterpret_cast<const char*>(rubyeval::kEmbeddedFiles[i].data), rubyeval::kEmbeddedFiles[i].size});
  }
  auto node = zarn::platform::process::Run({"node", "--no-warnings", "--no-turbo-fast-api-calls", std::string(ZARN_SOURCE_DIR) + "/bench/rubyeval_node.mjs",
                                            zarn::cli::policyfile::rubyeval::reactor::RubyWasmModulePath(), work.string(),
                                            std::to_string(runs)});
  if (!node || node->exitCode != 0) Die("node failed: " + (node ? node->err : node.error().message()));
  auto peer = nlohmann::json::parse(node->out);
  if (peer["result"] != raw) Die("results differ:\n" + raw + "\n" + peer["result"].get<std::string>());
  double peerCold = peer["cold_ms"];
  double peerRun = Best(peer["run_ms"].get<std::vector<double>>());
  double ourRun = Best(ours);

  fmt::print("Policyfile evaluation, cold (release, compile, eval): zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x\n",
             cold, peerCold, cold / peerCold);
  fmt::print("Policyfile evaluation, prepared Engine:               zarn {:8.1f} ms   node {:8.1f} ms   ratio {:.2f}x"
             "  (best of {} runs, median {:.1f} ms)\n",
             ourRun, peerRun, ourRun / peerRun, runs, Median(ours));
  FirstEvaluationsBench(policyfile, tmp, runs);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  InstallBench(runs);
}
