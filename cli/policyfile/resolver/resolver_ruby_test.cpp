// A Policyfile and its cookbooks' metadata.rb files evaluated by the real ruby.wasm release,
// then resolved into a lock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/policyfile/resolver/resolver.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/jsontree/jsontree.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"

namespace zarn::cli::policyfile::resolver {
namespace {

namespace fs = std::filesystem;
using platform::errors::As;

// Parent directories are made first, and an existing file is truncated, which the last step of the
// test uses to replace a metadata.rb. The temporary stream closes at the end of the statement, so
// the text is on disk before anything reads it.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own directory and engine. That one engine evaluates the Policyfile and is
// then handed to Resolve for the metadata.rb files.
class ResolveWithRuby : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZARN_RUBY_WASM_DIR", policyfile::rubyeval::reactor::RubyWasmDir().c_str(), 1);
    std::string pattern = (fs::temp_directory_path() / "zarn-resolver-ruby-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of pattern,
    // not a constant string.
    root_ = ::mkdtemp(pattern.data());
    rubyeval::EngineOptions o;
    o.CacheDir = (root_ / "cache").string();  // never filled: the release is a seed
    engine_ = std::make_unique<rubyeval::Engine>(o);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Evaluation yields both the decoded policy and its raw JSON, and Resolve needs the two from the
  // same run. The Policyfile's parent directory is passed on because relative path sources start
  // there.
  zarn::Result<Result> resolve(const fs::path& policyfile) {
    rubyeval::EvaluatedPolicy policy;
    std::string raw;
    auto st = engine_->EvaluateFileWithRaw(api::Context::Background(), policyfile.string(), &policy, &raw);
    if (!st) return zarn::Fail(st.error());
    return Resolve(api::Context::Background(), engine_.get(), policy, raw, policyfile.parent_path().string());
  }

  fs::path root_;
  std::unique_ptr<rubyeval::Engine> engine_;
};

TEST_F(ResolveWithRuby, ThreePathCookbooks) {
  fs::path policy = root_ / "repo/policies/web";
  // Plain literal calls, evaluated by Ruby all the same; its `1.2` stays as written.
  writeFile(root_ / "repo/shared/base/metadata.rb", "name 'base'\nversion '1.2'\n");
  writeFile(root_ / "repo/shared/base/recipes/default.rb", "\n");
  // metadata.json only; no Ruby.
  writeFile(policy / "cookbooks/tools/metadata.json", R"({"name":"tools","version":"0.3.0"})");
  writeFile(policy / "cookbooks/tools/recipes/setup.rb", "\n");
  // A computed version and dependencies on the other two.
  writeFile(policy / "cookbooks/app/VERSION", "2.4.1\n");
  // The version comes from the VERSION file and the constraints from a loop, so reading literals
  // out of the text would not be enough. tools is declared with '>= 0.1' and base with '~> 1.0',
  // which 0.3.0 and 1.2 satisfy.
  writeFile(policy / "cookbooks/app/metadata.rb",
            "name 'app'\n"
            "version File.read(File.join(File.dirname(__FILE__), 'VERSION')).strip\n"
            "%w(tools base).each { |c| depends c, c == 'base' ? '~> 1.0' : '>= 0.1' }\n");
  writeFile(policy / "cookbooks/app/recipes/deploy.rb", "\n");
  // base declares '~> 9.0' although its metadata says 1.2. Resolution still succeeds, because the
  // constraint written beside a path source is recorded in the lock but not imposed.
  writeFile(policy / "Policyfile.rb",
            "name 'web'\n"
            "default_source :community\n"
            "run_list 'app', 'tools::setup'\n"
            "named_run_list :deploy, 'app::deploy'\n"
            "cookbook 'app', path: 'cookbooks/app'\n"
            "cookbook 'base', '~> 9.0', path: '../../shared/base'\n"
            "cookbook 'tools', path: 'cookbooks/tools'\n"
            "default['app']['port'] = 8080\n"
            "default['app']['ratio'] = 1.5\n"
            "override['motd'] = 'say \"hi\"'\n");

  auto r = resolve(policy / "Policyfile.rb");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& c : r->Cookbooks) got.push_back(c.Name + " " + c.Version + " " + c.Source);
  // Sorted by name, not in run list or declaration order; base lies outside the policy directory
  // and so keeps its leading "../".
  EXPECT_EQ(got, (std::vector<std::string>{"app 2.4.1 cookbooks/app", "base 1.2 ../../shared/base",
                                           "tools 0.3.0 cookbooks/tools"}));

  auto lock = platform::jsontree::Parse(r->LockJSON);
  ASSERT_TRUE(lock) << r->LockJSON;
  auto compact = [&](const char* key) { return platform::jsontree::Write(*lock->Find(key)); };
  EXPECT_EQ(compact("name"), R"("web")");
  EXPECT_EQ(compact("run_list"), R"(["recipe[app::default]","recipe[tools::setup]"])");
  EXPECT_EQ(compact("named_run_lists"), R"({"deploy":["recipe[app::deploy]"]})");
  EXPECT_EQ(compact("default_attributes"), R"({"app":{"port":8080,"ratio":1.5}})");
  // Searched in the lock's own text, since parsing would hide the space after the colon and the
  // escaped quotes.
  EXPECT_NE(r->LockJSON.find(R"("motd": "say \"hi\"")"), std::string::npos) << r->LockJSON;
  EXPECT_EQ(compact("solution_dependencies"),
            R"J({"Policyfile":[["app","\u003e= 0.0.0"],["base","~\u003e 9.0"],["tools","\u003e= 0.0.0"]],)J"
            R"J("dependencies":{"app (2.4.1)":[["tools","\u003e= 0.1.0"],["base","~\u003e 1.0"]],"base (1.2)":[],)J"
            R"J("tools (0.3.0)":[]}})J");

  // A second run over unchanged files must give the same bytes.
  auto again = resolve(policy / "Policyfile.rb");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->LockJSON, r->LockJSON);

  // A depends still binds the path cookbook's real version.
  writeFile(policy / "cookbooks/app/metadata.rb", "name 'app'\nversion '2.4.1'\ndepends 'base', '~> 2.0'\n");
  auto clash = resolve(policy / "Policyfile.rb");
  ASSERT_FALSE(clash);
  auto* ns = As<NoSolutionError>(clash.error());
  ASSERT_NE(ns, nullptr) << clash.error().message();
  // app sorts before base and is placed first, adding "~> 2.0" behind the "= 1.2" that base
  // already carries. No version of base meets both, so the error names base and lists the two in
  // that order.
  EXPECT_EQ(ns->Cookbook, "base");
  EXPECT_EQ(clash.error().message(), "no version of cookbook \"base\" satisfies all constraints: = 1.2, ~> 2.0");
}

}  // namespace
}  // namespace zarn::cli::policyfile::resolver
