// What the runtime decides without running Ruby: the environment a Policyfile sees, which
// release directories are accepted, and the file names an evaluation takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/policyfile/rubyeval/release.h"
#include "cli/policyfile/rubyeval/rubyeval.h"

namespace zarn::cli::policyfile::rubyeval {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PolicyfileEnvironment, HidesCredentialsAndOwnSettings) {
  auto env = PolicyfileEnvironment({
      "HOME=/home/dev",
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "EQUATION=a=b",       // split at the first '='
      "NOEQUALS",           // dropped
      "ZARN_PROFILE=prod",  // prefixes
      "HULO_PROFILE=prod",
      "aws_region=eu-west-1",
      "MY_SECRET_VALUE=s3",  // parts, in any case
      "GITHUB_TOKEN=t",
      "db_password=p",
      "PRIVATE_NOTE=n",
      "SSH_AUTH_KEY=k",
      "MONKEYS=3",  // contains KEY
      "XZARN_OK=1",
  });
  // Whole maps are compared, so a variable that slips through fails the test just as a lost one
  // does. MONKEYS is missing because KEY matches inside it; XZARN_OK stays because ZARN_ counts
  // only at the start.
  std::map<std::string, std::string> want = {
      {"HOME", "/home/dev"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"EQUATION", "a=b"}, {"XZARN_OK", "1"},
  };
  EXPECT_EQ(env, want);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that lives
    // until path_ has copied the result.
    std::string pattern = (fs::temp_directory_path() / "rubyeval-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // caller goes on.
  std::ofstream(p, std::ios::binary) << data;
}

// Fetches nothing, counting the attempts.
struct CountingFetch {
  // Shared because the fetch function is copied along with the options into the engine; each copy
  // must add to the count the test reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  FetchFunc fn() const {
    // The lambda takes its own reference to the counter, so it does not depend on this object
    // staying alive.
    auto c = calls;
    return [c](const api::Context&, const std::string&) -> Result<std::string> {
      (*c)++;
      return Failf("no network in this test");
    };
  }
};

class SeedTest : public ::testing::Test {
 protected:
  // A value set in the calling shell would otherwise carry over into the tests.
  void SetUp() override { ::unsetenv("ZARN_RUBY_WASM_URL"); }
  void TearDown() override { ::unsetenv("ZARN_RUBY_WASM_DIR"); }
  EngineOptions Options() {
    EngineOptions o;
    o.Fetch = fetch.fn();
    o.DefaultURL = "http://127.0.0.1:9/unused.tgz";
    // Lies below the fixture's own temporary folder and is not created here, so each test starts
    // with an empty cache.
    o.CacheDir = (fs::path(tmp.path()) / "cache" / "2.10.1").string();
    return o;
  }
  TempDir tmp;
  CountingFetch fetch;
};

TEST_F(SeedTest, ConfiguredDirectoryMustHoldTheRelease) {
  // Each folder below breaks one condition: the module is absent, its content has the wrong
  // digest, or its path is taken by a directory.
  fs::path incomplete = fs::path(tmp.path()) / "incomplete";
  WriteFile(incomplete / "package" / "package.json", "{}");  // no interpreter
  fs::path tampered = fs::path(tmp.path()) / "tampered";
  WriteFile(tampered / kManifestRelPath, "{}");
  WriteFile(tampered / kModuleRelPath, "\0asm not the pinned module");
  fs::path moduleIsDir = fs::path(tmp.path()) / "dir";
  fs::create_directories(moduleIsDir / kModuleRelPath);
  WriteFile(moduleIsDir / kManifestRelPath, "{}");

  struct Case {
    fs::path dir;
    std::string reason;
  } cases[] = {
      {fs::path(tmp.path()) / "missing", "is not a complete release"},
      {incomplete, "is not a complete release"},
      {moduleIsDir, "is not a complete release"},
      {tampered, "does not match the pinned release"},
  };
  for (const auto& c : cases) {
    ::setenv("ZARN_RUBY_WASM_DIR", c.dir.c_str(), 1);
    // Prepare keeps its first outcome for the life of an engine, so each case needs a new one to
    // have its directory looked at.
    Engine engine(Options());
    Status st = engine.Prepare(api::Context::Background());
    ASSERT_FALSE(st) << c.dir;
    // The full text is compared because it tells the user which directory was rejected, why, and
    // what it has to contain.
    EXPECT_EQ(st.error().message(),
              "policyfile: ruby.wasm runtime is unavailable: configured ruby.wasm runtime is unusable: the ruby.wasm "
              "runtime at " +
                  c.dir.string() + " " + c.reason +
                  "; it needs the extracted 2.10.1 release, which contains package/dist/ruby+stdlib.wasm and "
                  "package/package.json");
    // The error matches both sentinels: callers can test for the general failure or for a bad
    // configured directory alone.
    EXPECT_TRUE(platform::errors::Is(st.error(), errRuntimeUnavailable));
    EXPECT_TRUE(platform::errors::Is(st.error(), errRuntimeUnusable));
  }
  EXPECT_EQ(*fetch.calls, 0) << "a broken configured directory must never lead to a download";
}

TEST_F(SeedTest, MissingDefaultDirectoryFallsThroughToTheCacheAndRemembersTheFailure) {
  EngineOptions o = Options();
  // A default directory that does not exist is passed over, unlike one named in
  // ZARN_RUBY_WASM_DIR, which stops the search with an error.
  o.DefaultSeed = (fs::path(tmp.path()) / "not-installed").string();
  Engine engine(o);
  Status first = engine.Prepare(api::Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "policyfile: ruby.wasm runtime is unavailable: no network in this test");
  EXPECT_TRUE(platform::errors::Is(first.error(), errRuntimeUnavailable));
  EXPECT_FALSE(platform::errors::Is(first.error(), errRuntimeUnusable));
  EXPECT_EQ(*fetch.calls, 1);

  // The failure is kept for the rest of the run: no second download, same error.
  Status again = engine.Prepare(api::Context::Background());
  ASSERT_FALSE(again);
  // Prepare marks itself as done before it tries, so the second call returns the stored error
  // without reaching the fetch function.
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(*fetch.calls, 1);
}

TEST_F(SeedTest, WithoutAnAddressTheUserIsToldWhatToSet) {
  EngineOptions o = Options();
  // With no address, no configured directory and an empty cache, nothing is left to try, so the
  // message has to name both variables.
  o.DefaultURL = "";
  Engine engine(o);
  Status st = engine.Prepare(api::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("policyfile: ruby.wasm runtime is unavailable: "));
  EXPECT_THAT(st.error().message(), HasSubstr("ZARN_RUBY_WASM_URL"));
  EXPECT_THAT(st.error().message(), HasSubstr("ZARN_RUBY_WASM_DIR"));
  EXPECT_EQ(*fetch.calls, 0);
}

TEST_F(SeedTest, WithoutACacheLocationTheFailureIsReported) {
  EngineOptions o = Options();
  // The option and both environment variables are cleared together so that no cache location can
  // be derived from any of them.
  o.CacheDir.reset();
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  Engine engine(o);
  Status st = engine.Prepare(api::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("policyfile: ruby.wasm runtime is unavailable: "));
  EXPECT_TRUE(platform::errors::Is(st.error(), errRuntimeUnavailable));
  EXPECT_EQ(*fetch.calls, 0);
}

// Evaluate checks the name before it calls Prepare, which is why the fetch count stays at zero
// although no runtime is available. An empty name is not among the cases because Evaluate replaces
// it with a default.
TEST_F(SeedTest, FileNamesMustNameOneEntryOfTheWorkDirectory) {
  Engine engine(Options());
  for (const char* name : {"../Policyfile.rb", "a/b.rb", ".zarn_engine", "..", "."}) {
    auto out = engine.Evaluate(api::Context::Background(), PolicyfileShim(), "run_list 'a'", name, "", {});
    ASSERT_FALSE(out) << name;
    EXPECT_THAT(out.error().message(), StartsWith("policyfile: invalid file name")) << name;
  }
  EXPECT_EQ(*fetch.calls, 0);
}

}  // namespace
}  // namespace zarn::cli::policyfile::rubyeval
