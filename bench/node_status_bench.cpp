// `zarn node status` over 2,000 nodes (two search pages of whole nodes, a sort and an aligned
// table) next to `zarn node list` over the same local server in the same run (one listing of
// names). Both start the program, load the key and sign their requests, so the ratio shows
// what the paged search and the table cost on top of that.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/zarn-server/server.h"
#include "zarn-api/internal/signing/key.h"

namespace fs = std::filesystem;
using zarn::platform::json::Value;

namespace {

constexpr int kNodes = 2000;
constexpr int kRuns = 7;

// Sorts the wall times of kRuns runs and returns the middle one: with 7 runs that is t[3], so up
// to three slow starts cannot move the result past the fourth fastest. The caller must pass at
// least three arguments, because the failure message names the subcommand by argv[2].
double medianMillis(const std::vector<std::string>& argv, const zarn::platform::process::Options& o, size_t wantLines) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; i++) {
    auto start = std::chrono::steady_clock::now();
    auto r = zarn::platform::process::Run(argv, o);
    // The time is taken before the output is checked, so counting newlines is not part of the
    // measurement.
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A zero exit code is not enough: one line per node is expected, so a missing search page or
    // an added header line ends the benchmark instead of giving a misleading time.
    if (!r || r->exitCode != 0 || static_cast<size_t>(std::count(r->out.begin(), r->out.end(), '\n')) != wantLines) {
      std::fprintf(stderr, "node_status_bench: %s failed: %s\n", argv[2].c_str(),
                   r ? r->err.c_str() : r.error().message().c_str());
      std::exit(1);
    }
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  auto server = zarn::testing::ZarnServer::Start();
  auto key = zarn::api::signing::PrivateKey::Generate(2048);
  if (!server || !key) {
    std::fprintf(stderr, "node_status_bench: could not start the local server\n");
    return 1;
  }
  auto& s = **server;
  s.AddOrg("acme");
  s.AddClient("acme", "bench", key->PublicKeyPEM());
  // Read once, so the nodes' times are spaced exactly 37 seconds apart.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  s.WithState([&](zarn::testing::State& st) {
    auto& nodes = st.orgs["acme"].objects["nodes"];
    for (int i = 0; i < kNodes; i++) {
      std::string name = "node-" + std::to_string(i);
      Value automatic = {{"platform", "ubuntu"},
                         {"platform_version", "22.04"},
                         {"fqdn", name + ".example.com"},
                         {"ipaddress", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                         {"vuma_time", now - 37.0 * i}};
      nodes[name] = Value{{"name", name}, {"run_list", {"role[base]"}}, {"automatic", automatic}};
    }
  });

  char tmpl[] = "/tmp/zarn-bench-node-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  // The directory must exist first, as ofstream does not create it. Both streams are temporaries,
  // so the files are flushed and closed before any child process starts.
  fs::create_directories(home / ".zarn");
  std::ofstream(home / ".zarn" / "bench.pem") << key->PrivateKeyPEM();
  std::ofstream(home / ".zarn" / "credentials") << "[default]\nclient_name = \"bench\"\nclient_key = \"~/.zarn/bench.pem\"\n"
                                                   "zarn_server_url = \""
                                                << s.ServerURL("acme") << "\"\n";
  zarn::platform::process::Options o;
  // The key path in the credentials starts with ~, so the child needs this HOME to find the key
  // just written.
  o.extraEnv["HOME"] = home.string();
  // Keeps these two variables of the calling shell out of the child's environment.
  o.unsetEnv = {"ZARN_PROFILE", "HULO_PROFILE"};
  const std::string zarn = ZARN_BUILD_DIR "/bin/zarn";

  double list = medianMillis({zarn, "node", "list"}, o, kNodes);
  double status = medianMillis({zarn, "node", "status"}, o, kNodes);
  std::printf("nodes: %d, runs: %d (median)\n", kNodes, kRuns);
  std::printf("zarn node list:    %8.1f ms\n", list);
  std::printf("zarn node status:  %8.1f ms\n", status);
  std::printf("ratio status/list: %8.2f\n", status / list);
  s.Stop();
  fs::remove_all(home);
  return 0;
}
