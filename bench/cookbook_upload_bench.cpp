// Uploading a cookbook of 2,000 small files to the local server: the upload as the program
// runs it (up to 8 file transfers at once) next to the same steps with one transfer at a
// time, each against a fresh server that holds none of the files. The ratio shows what the
// parallel transfers buy. Each is run ten times and the worst run is printed beside the best:
// a stall in one run in several (a dropped connection attempt costs a second) cannot hide.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/zarn-server/server.h"
#include "zarn-api/client.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;

constexpr int kFiles = 2000;
constexpr int kRuns = 10;

struct Peer {
  std::unique_ptr<testing::ZarnServer> server;
  std::shared_ptr<api::Client> client;
};

Peer start(const api::PrivateKey& key) {
  Peer p;
  auto s = testing::ZarnServer::Start();
  if (!s) throw std::runtime_error(s.error().message());
  p.server = std::move(*s);
  p.server->AddOrg("bench");
  p.server->AddClient("bench", "bench", key.PublicKeyPEM());
  auto c = api::NewClient(p.server->URL(), "bench", "bench", key);
  if (!c) throw std::runtime_error(c.error().message());
  p.client = *c;
  return p;
}

void check(const Error& err, const char* what) {
  if (err) throw std::runtime_error(fmt::format("{}: {}", what, err.message()));
}

// The steps of the real upload, with the file transfers one after another.
void sequentialUpload(const api::Client& c, const api::LocalCookbook& cb) {
  api::Context ctx;
  auto manifest = api::UploadManifest(cb);
  if (!manifest) check(manifest.error(), "manifest");
  auto sandbox = api::Do<api::SandboxAnswer>(ctx, c, "POST", c.orgPath("/sandboxes"), api::SandboxRequest(cb));
  check(sandbox.err, "sandbox");
  for (const auto& job : api::PlanUploads(cb, sandbox.value)) {
    auto st = api::uploadFile(ctx, c, job.URL, job.File);
    if (!st) check(st.error(), "upload");
  }
  std::string commit = R"({"is_completed":true})";
  check(c.doRaw(ctx, "PUT", c.orgPath("/sandboxes/" + sandbox.value.SandboxID), std::string_view(commit)).err, "commit");
  std::string body = platform::json::Marshal(*manifest);
  check(c.doRaw(api::WithAPIVersion(ctx, "2"), "PUT", c.orgPath("/cookbooks/" + cb.Name + "/" + cb.Version),
                std::string_view(body))
            .err,
        "manifest");
}

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  try {
    char tmpl[] = "/tmp/zarn-bench-cookbook-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::vector<api::LocalCookbookFile> files;
    for (int i = 0; i < kFiles; i++) {
      std::string rel = fmt::format("files/default/d{:02}/f{:04}.txt", i % 40, i);
      fs::path p = dir / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << fmt::format("file {} of the benchmark cookbook\n", i);
      auto sum = api::FileMD5(p.string());
      if (!sum) check(sum.error(), "md5");
      files.push_back({rel, p.string(), *sum});
    }
    auto cb = api::MakeLocalCookbook("bench", "1.0.0", files);
    auto key = api::PrivateKey::Generate(2048);
    if (!key) check(key.error(), "key");

    fmt::print("cookbook upload, {} files of about 35 bytes each, local server on 127.0.0.1\n", kFiles);
    // On loopback both sides share the machine's cores, so the transfers compete with the
    // server for CPU; with a round trip per request, as across any network, the overlap shows.
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) fmt::print("load average before: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
    for (auto latency : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
      std::vector<double> par, seq;
      for (int run = 0; run < kRuns; run++) {
        Peer parallel = start(*key);
        Peer sequential = start(*key);
        parallel.server->SetLatency(latency);
        sequential.server->SetLatency(latency);
        par.push_back(seconds([&] {
          auto st = parallel.client->Cookbooks.Upload(api::Context(), cb);
          if (!st) check(st.error(), "parallel upload");
        }));
        seq.push_back(seconds([&] { sequentialUpload(*sequential.client, cb); }));
        parallel.server->Stop();
        sequential.server->Stop();
      }
      auto [parBest, parWorst] = std::minmax_element(par.begin(), par.end());
      auto [seqBest, seqWorst] = std::minmax_element(seq.begin(), seq.end());
      fmt::print("round trip {:4} us, {} runs each:           best      worst  worst/best\n", latency.count(), kRuns);
      fmt::print("  parallel (up to 8 transfers): {:8.3f} s {:8.3f} s {:8.2f}x\n", *parBest, *parWorst,
                 *parWorst / *parBest);
      fmt::print("  sequential (one at a time):   {:8.3f} s {:8.3f} s {:8.2f}x\n", *seqBest, *seqWorst,
                 *seqWorst / *seqBest);
      fmt::print("  ratio sequential/parallel:    {:8.2f}x {:8.2f}x\n", *seqBest / *parBest, *seqWorst / *parWorst);
    }
    if (::getloadavg(load, 3) == 3) fmt::print("load average after: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
    fs::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "cookbook_upload_bench: {}\n", e.what());
    return 1;
  }
}
