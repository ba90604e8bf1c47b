// Obtaining the release over HTTP from a local server that serves the real release archive:
// the download into an empty cache, a tampered cache, broken archives and replies, and two
// processes filling the same cache at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "cli/policyfile/rubyeval/release.h"
#include "platform/process/process.h"
#include "testing/closed_port.h"

namespace zarn::cli::policyfile::rubyeval {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty ZARN_SETUP_CACHE counts as unset.
std::string SetupCache() {
  if (const char* c = std::getenv("ZARN_SETUP_CACHE"); c && *c) return c;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/zarn-setup";
}

// A file that cannot be opened gives an empty string, which SetUp relies on to notice a missing
// archive.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The release archive the set-up script fetched.
const std::string& Archive() {
  // Read on first use and kept, so the tests and the server's handler threads share one copy.
  static std::string bytes = ReadAll(fs::path(SetupCache()) / "ruby-3.4-wasm-wasi-2.10.1.tgz");
  return bytes;
}

class ArchiveServer {
 public:
  ArchiveServer() {
    std::string corrupted = Archive();
    // The fixture builds the server before SetUp can report a missing archive, so an empty one
    // must not be indexed. Flipping bits of the middle byte keeps the length, leaving the hash to
    // reveal the damage.
    if (!corrupted.empty()) corrupted[corrupted.size() / 2] ^= 0x55;
    server_.Get("/release.tgz", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      WaitForPeers();
      res.set_content(Archive(), "application/octet-stream");
    });
    server_.Get("/corrupted.tgz", [this, corrupted](const httplib::Request&, httplib::Response& res) {
      requests_++;
      res.set_content(corrupted, "application/octet-stream");
    });
    server_.Get("/moved.tgz", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      // A client that follows the redirect is counted twice, once here and once by /release.tgz.
      res.set_redirect("/release.tgz");
    });
    // Bound before the thread starts, so the port is known by the time a test asks for a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ArchiveServer() {
    // Stopping makes the listening call return, which lets the join finish.
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

  // Holds each reply of /release.tgz until `n` requests have arrived (or a few seconds pass),
  // so that racing clients really download at the same time.
  void HoldUntil(int n) { hold_ = n; }

 private:
  void WaitForPeers() {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_++;
    cv_.notify_all();
    // With hold_ at its initial 0 the condition holds at once and replies are not delayed. With 2,
    // the first request sleeps until the second one wakes it. The wait is bounded, so a lone
    // client gets its reply after 20 seconds instead of hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= hold_; });
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int hold_ = 0;
};

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Archive().empty()) << "the ruby.wasm release archive is missing from " << SetupCache()
                                    << " (run scripts/setup.sh)";
    ::unsetenv("ZARN_RUBY_WASM_DIR");
    ::unsetenv("ZARN_RUBY_WASM_URL");
    // mkdtemp writes the unique name over the X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "rubyeval-release-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Only named here, not created: the tests start without a cache, and install has to make the
    // parents too. The last part is the name ExpectTidyCacheParent looks for.
    cache_ = (fs::path(root_) / "cache" / "zarn-cli" / "ruby-wasm" / "2.10.1").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  EngineOptions Options(const std::string& url) {
    EngineOptions o;
    o.DefaultURL = url;
    // Keeps the modules and seals of these tests out of the user's real cache.
    o.CacheDir = cache_;
    return o;
  }
  // Only the finished release is left beside the cache: no staging or stale directories.
  void ExpectTidyCacheParent() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(cache_).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("2.10.1"));
  }
  // Hashes the file on disk, whereas Release::Module holds the bytes that were handed out; the
  // tests compare both with the pinned digest.
  std::string ModuleDigest() {
    std::string bytes = ReadAll(fs::path(cache_) / kModuleRelPath);
    return SHA256Hex(bytes.data(), bytes.size());
  }

  ArchiveServer server_;
  std::string root_;
  std::string cache_;
};

TEST_F(ReleaseTest, DownloadsOnceIntoTheCacheAndReplacesATamperedModule) {
  auto first = ObtainRelease(api::Context::Background(), Options(server_.URL("/moved.tgz")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Dir, cache_);
  EXPECT_EQ(SHA256Hex(first->Module.data(), first->Module.size()), kModuleSHA256);
  EXPECT_EQ(ModuleDigest(), kModuleSHA256);
  ExpectTidyCacheParent();
  // Already 2 for one download because of the redirect, so later checks count from this value.
  int afterFirst = server_.requests();

  // A verified cache is used as it is.
  auto cached = ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz")));
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(server_.requests(), afterFirst);

  // An altered interpreter is never used: the release is downloaded again and put in place.
  {
    std::fstream f(fs::path(cache_) / kModuleRelPath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = static_cast<char>(f.get());
    // Reading moved the position past the byte, so it is set back before writing. XOR with a
    // non-zero value is sure to change the byte, and the file keeps its length.
    f.seekp(1000);
    f.put(static_cast<char>(c ^ 0x5a));
  }
  ASSERT_NE(ModuleDigest(), kModuleSHA256);
  auto again = ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz")));
  ASSERT_TRUE(again) << again.error().message();
  // One more request means one new download. The damaged package directory is still in the way at
  // that point, so this run takes the path in install that moves the old entry aside.
  EXPECT_EQ(server_.requests(), afterFirst + 1);
  EXPECT_EQ(ModuleDigest(), kModuleSHA256);
  EXPECT_EQ(SHA256Hex(again->Module.data(), again->Module.size()), kModuleSHA256);
  ExpectTidyCacheParent();
}

// A module verified once is sealed and not hashed again while it stays the same file; a change
// in place (its modification time put back) still breaks the seal, and the change is caught.
TEST_F(ReleaseTest, SealedModulesAreTrustedOnlyWhileUnchanged) {
  ASSERT_TRUE(ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz"))));
  fs::path seals = fs::path(cache_) / "seals";
  auto sealFiles = [&] {
    std::vector<fs::path> out;
    // While the seals directory does not exist, the error code makes the loop run zero times
    // instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(seals, ec)) out.push_back(e.path());
    return out;
  };
  // Just written, the module is too fresh to seal.
  EXPECT_TRUE(sealFiles().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Now the module is old enough: this call hashes the cached file once more and leaves the seal.
  ASSERT_TRUE(ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz"))));
  ASSERT_EQ(sealFiles().size(), 1u);
  EXPECT_THAT(ReadAll(sealFiles()[0]), ::testing::HasSubstr(kModuleSHA256));
  // Taken after the seal exists; the sealed call below is served from the cache, so the altered
  // module's download is the only request added.
  int requests = server_.requests();
  auto sealed = ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz")));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(SHA256Hex(sealed->Module.data(), sealed->Module.size()), kModuleSHA256);

  fs::path module = fs::path(cache_) / kModuleRelPath;
  // Saved to be put back after the edit, so that neither size nor modification time gives the
  // change away.
  auto mtime = fs::last_write_time(module);
  {
    std::fstream f(module, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(5000);
    char c = static_cast<char>(f.get());
    f.seekp(5000);
    f.put(static_cast<char>(c ^ 0x5a));
  }
  fs::last_write_time(module, mtime);
  auto again = ObtainRelease(api::Context::Background(), Options(server_.URL("/release.tgz")));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(server_.requests(), requests + 1);  // the altered module was refused and replaced
  EXPECT_EQ(SHA256Hex(again->Module.data(), again->Module.size()), kModuleSHA256);
}

TEST_F(ReleaseTest, BrokenDownloadsInstallNothing) {
  // Gives an address where connections are refused, for the case that never gets an HTTP reply.
  zarn::testing::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  struct Case {
    std::string url;
    // The cases fail at different stages: a complete reply with the wrong hash, an HTTP error
    // status, and no connection. Only the start of each message is compared, since the rest
    // varies, such as the digest that was found.
    std::string message;
  } cases[] = {
      {server_.URL("/corrupted.tgz"), "policyfile: ruby.wasm checksum mismatch: got "},
      {server_.URL("/absent.tgz"), "policyfile: ruby.wasm runtime is unavailable: GET " + server_.URL("/absent.tgz") +
                                       ": 404 Not Found"},
      {refused + "refused.tgz", "policyfile: ruby.wasm runtime is unavailable: GET " + refused},
  };
  for (const auto& c : cases) {
    auto r = ObtainRelease(api::Context::Background(), Options(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().message(), StartsWith(c.message));
    EXPECT_TRUE(platform::errors::Is(r.error(), errRuntimeUnavailable)) << r.error().message();
    EXPECT_FALSE(fs::exists(fs::path(cache_) / kModuleRelPath));
  }
  // Run again to check the end of the mismatch message, which names the expected digest.
  auto bad = ObtainRelease(api::Context::Background(), Options(server_.URL("/corrupted.tgz")));
  EXPECT_THAT(bad.error().message(), HasSubstr(std::string(", want ") + kArchiveSHA256));
  // Nothing half-made is left beside the cache.
  if (fs::exists(fs::path(cache_).parent_path())) {
    // The parent may not exist at all, because install creates it only after the archive has
    // passed its hash check.
    EXPECT_TRUE(fs::is_empty(fs::path(cache_).parent_path()));
  }
}

TEST_F(ReleaseTest, TheURLVariableOverridesTheBuiltInAddress) {
  ::setenv("ZARN_RUBY_WASM_URL", server_.URL("/release.tgz").c_str(), 1);
  // Nothing is expected to answer at the built-in address given here, so success shows that the
  // variable was used.
  auto r = ObtainRelease(api::Context::Background(), Options("http://127.0.0.1:1/never.tgz"));
  ::unsetenv("ZARN_RUBY_WASM_URL");
  // Checked only after the variable is cleared, so a failure here does not leak it into later
  // tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(ReleaseTest, TwoProcessesFillingAnEmptyCacheBothSucceed) {
  // Neither process gets the archive before both have asked for it, so both have found the cache
  // empty and both go on to install.
  server_.HoldUntil(2);
  std::vector<platform::process::Output> outs(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; i++) {
    runs.emplace_back([&, i] {
      // Real processes are used, each with its own memory, so they can meet only in the file
      // system. The threads just let both run at once.
      auto r = platform::process::Run({ZARN_RACE_HELPER, cache_, server_.URL("/release.tgz")});
      if (r) {
        outs[i] = *r;
      } else {
        // A helper that could not be run leaves its reason here, and the checks below print it.
        outs[i].err = r.error().message();
      }
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& o : outs) {
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "ok " + cache_ + "\n");
  }
  // Two requests confirm the race took place: neither process was served from a cache the other
  // had filled.
  EXPECT_EQ(server_.requests(), 2);
  EXPECT_EQ(ModuleDigest(), kModuleSHA256);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(cache_)) entries.push_back(e.path().filename().string());
  // The loser of the race must leave nothing extra inside the cache, and the next check covers the
  // directories beside it.
  EXPECT_THAT(entries, ::testing::ElementsAre("package"));
  ExpectTidyCacheParent();
}

}  // namespace
}  // namespace zarn::cli::policyfile::rubyeval
