// Policyfiles and metadata.rb files evaluated by the real ruby.wasm release. Each engine boots
// Ruby once per shim and restores that image for later evaluations; related checks share one
// file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <future>
#include <chrono>
#include <thread>

#include "cli/policyfile/rubyeval/image_file.h"
#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/jsontree/jsontree.h"
#include "platform/process/process.h"
#include "platform/wasm/runtime.h"
#include "testing/scratch_dir.h"
#include "cli/policyfile/rubyeval/reactor/reactor.h"

namespace zarn::cli::policyfile::rubyeval {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Creates the parent folders first, because opening an output stream does not create folders. An
// existing file is replaced, and binary mode keeps the bytes as given.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, since the pointer getenv returns may
  // be invalid once the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than set to an empty string, because
  // a program can tell the two apart. Objects that set the same name must be destroyed in reverse
  // order of creation for the first value to come back.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own fixture, and so its own temporary folder and its own engine. An image
// held in one test's engine therefore cannot affect another test. Tests that study the disk cache
// or a different setting make further engines of their own, with separate cache folders where the
// files are counted.
class RubyEvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come before Prepare, which looks in the directory the variable names. The optional
    // lets the setting begin here and last until the fixture is destroyed.
    release_.emplace("ZARN_RUBY_WASM_DIR", rubyeval::reactor::RubyWasmDir());
    std::string pattern = (fs::temp_directory_path() / "rubyeval-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer it is given, so the pattern has to be a mutable
    // string. The returned pointer refers to that same buffer, and dir_ takes a copy.
    dir_ = ::mkdtemp(pattern.data());
    EngineOptions o;
    o.CacheDir = (fs::path(dir_) / "cache").string();  // never filled: the test release is a seed
    engine_ = std::make_unique<Engine>(o);
    // Preparing here makes a release that cannot be used fail during set-up, with a hint, and the
    // body of the test is then skipped. Otherwise every evaluation would return the same
    // remembered error.
    Status st = engine_->Prepare(api::Context::Background());
    ASSERT_TRUE(st) << st.error().message() << " (run scripts/setup.sh)";
  }
  // The error-code overload reports a failed removal through ec instead of throwing, so leftovers
  // in the temporary folder do not turn a passing test into a failing one.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Calls Evaluate directly, with no sibling folder and an empty environment, so the host's
  // variables play no part. The default limit is zero, which Evaluate takes as kDefaultTimeLimit.
  // Mistakes the shim lists inside its JSON do not make this result an error; use Policy to check
  // those.
  Result<std::string> EvalPolicyfile(const std::string& text, std::chrono::nanoseconds limit = {}) {
    return engine_->Evaluate(api::Context::Background(), PolicyfileShim(), text, "Policyfile.rb", "", {}, limit);
  }

  // Evaluates a Policyfile whose output must decode; returns it with the reported error.
  std::pair<EvaluatedPolicy, Status> Policy(const std::string& text) {
    // Each call overwrites the same file, so a test can put companion files in the folder "p"
    // beforehand and the guest sees them beside the Policyfile.
    WriteFile(fs::path(dir_) / "p" / "Policyfile.rb", text);
    EvaluatedPolicy policy;
    std::string raw;
    // The status is handed back instead of asserted, since the policy is filled even when the
    // Policyfile reported errors, and several tests need both halves.
    Status st = engine_->EvaluateFileWithRaw(api::Context::Background(), (fs::path(dir_) / "p" / "Policyfile.rb").string(),
                                             &policy, &raw);
    return {policy, st};
  }

  // Members are destroyed in reverse order, so the engine goes first and the release variable is
  // restored last.
  std::optional<ScopedEnv> release_;
  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

// One large Policyfile covers many features in a single evaluation: the standard library, a helper
// beside the file, reading a data file, sources, pins, attributes and the filtered environment.
// The text of the JSON is checked first, then its decoded form.
TEST_F(RubyEvalTest, RealRubyPolicyfileGivesTheDeclaredPolicy) {
  fs::path dir = fs::path(dir_) / "repo" / "policies";
  WriteFile(dir / "helpers.rb",
            "POLICY_SUFFIX = 'web'\n"
            "def recipe_for(tier) = \"recipe[#{tier}::default]\"\n");
  WriteFile(dir / "data" / "ports.txt", "8000\n");
  // Some expected values come from Ruby itself. The Set reduces app, db, app to two tiers, and
  // to_i turns "8000\n" into 8000, so the loop gives p0 to p2 as 8000 to 8002. Merely reading
  // default['untouched']['branch'] creates both levels, which is why an empty object appears in
  // the output. A cookbook with no constraint gets ">= 0.0.0".
  WriteFile(dir / "Policyfile.rb", R"rb(
require 'set'
require_relative 'helpers'

name "demo-#{POLICY_SUFFIX}"
default_source :vendry
default_source :hulo_repo, '../repo'

tiers = Set.new(%w[app db app])
run_list(*tiers.map { |t| recipe_for(t) }, ['role[base]'])
named_run_list :deploy, 'app::deploy'

def pin(v) = "~> #{v}"
cookbook 'app', pin('1.2'), path: '../cookbooks/app'
cookbook 'db', '= 2.0.1'
cookbook 'base'
include_policy 'shared', path: './shared.lock.json'

base_port = File.read(File.join(__dir__, 'data', 'ports.txt')).to_i
3.times { |i| default['ports']["p#{i}"] = base_port + i }
default['zeta'] = 1.50
default[:alpha][:nested] = { level: 2, list: [1, 2.0, { k: 'v' }] }
default['untouched']['branch']
override['home_set'] = !ENV['HOME'].nil?
override['secret'] = ENV['MY_SECRET_VALUE']
override['hidden'] = ENV.keys.grep(/ZARN|TOKEN/)
)rb");
  // HOME passes the environment filter, so home_set is true. The next two names contain SECRET and
  // TOKEN and are dropped, giving null and an empty list. The fixture's own ZARN_RUBY_WASM_DIR is
  // also set at this point, so the grep for ZARN checks the prefix rule too.
  ScopedEnv home("HOME", "/home/policy-author");
  ScopedEnv secret("MY_SECRET_VALUE", "hunter2");
  ScopedEnv token("BUILD_TOKEN", "t");

  EvaluatedPolicy policy;
  std::string raw;
  Status st = engine_->EvaluateFileWithRaw(api::Context::Background(), (dir / "Policyfile.rb").string(), &policy, &raw);
  ASSERT_TRUE(st) << st.error().message();

  // Attribute order and number text survive in the raw bytes.
  EXPECT_EQ(raw,
            R"({"name":"demo-web","run_list":["recipe[app::default]","recipe[db::default]","role[base]"],)"
            R"("named_run_lists":{"deploy":["app::deploy"]},)"
            R"("default_source":[{"type":"community","uri":")" ZARN_VENDRY_SITE_URL R"("},)"
            R"({"type":"hulo_repo","path":"/zarn/repo"}],)"
            R"("cookbooks":{"app":{"version_constraint":"~> 1.2","source_options":{"path":"../cookbooks/app"}},)"
            R"("db":{"version_constraint":"= 2.0.1","source_options":{}},)"
            R"("base":{"version_constraint":">= 0.0.0","source_options":{}}},)"
            R"("included_policies":[{"name":"shared","source_options":{"path":"./shared.lock.json"}}],)"
            R"("default_attributes":{"ports":{"p0":8000,"p1":8001,"p2":8002},"zeta":1.5,)"
            R"("alpha":{"nested":{"level":2,"list":[1,2.0,{"k":"v"}]}},"untouched":{"branch":{}}},)"
            R"("override_attributes":{"home_set":true,"secret":null,"hidden":[]},"errors":[]})");

  ASSERT_TRUE(policy.Name);
  EXPECT_EQ(*policy.Name, "demo-web");
  EXPECT_THAT(policy.RunList, ElementsAre("recipe[app::default]", "recipe[db::default]", "role[base]"));
  // Compared as parsed JSON, so this check does not depend on spacing or on how the value is
  // stored.
  EXPECT_EQ(policy.Cookbooks["app"].SourceOptions, json::Value::parse(R"({"path":"../cookbooks/app"})"));
  ASSERT_EQ(policy.DefaultSources.size(), 2u);
  EXPECT_EQ(policy.DefaultSources[1].Path, "/zarn/repo");
  ASSERT_EQ(policy.IncludedPolicies.size(), 1u);
  EXPECT_EQ(policy.IncludedPolicies[0].Name, "shared");
  auto tree = platform::jsontree::Parse(raw);
  ASSERT_TRUE(tree);
  // Sorted keys would put "alpha" first; finding "ports" there shows that the tree keeps the order
  // in which the attributes were declared.
  EXPECT_EQ(tree->Find("default_attributes")->members[0].key, "ports");
}

// Mistakes are collected rather than ending the evaluation at the first one. Repeating a cookbook
// or an included policy counts as a conflict even when both declarations are identical. The last
// default_source has a block calling an undefined method, and the absence of an error for it shows
// that the block is not run.
TEST_F(RubyEvalTest, DeclarationMistakesAreAllReported) {
  auto [policy, st] = Policy(R"rb(
run_list 'recipe[good::default@1.0]', 'foo:bar', 'recipe[bad name]', 'ok::bad!', 'role[web@2]', 'recipe[]',
         'Role[db]', '', 'recipe[x'
named_run_list :ci, 'x::y::z', 'a:b::c'
cookbook 'twice'
cookbook 'twice'
cookbook 'same', '~> 1.0'
cookbook 'same', '~> 1.0'
include_policy 'p', path: 'a'
include_policy 'p', path: 'a'
default_source :hulo_server
default_source :delivery_vendry
default_source :artifactory
default_source :hulo_repo
default_source :nope
default_source :hulo_server, 'https://zarn.example' do
  ignored
end
)rb");
  // The list is in declaration order. Two of the nine run list items, the recipe and the role with
  // an @version suffix, are valid and add nothing. A recipe name starts after the first "::", so
  // 'x::y::z' is cookbook x with recipe 'y::z'. The "Did you mean" hint appears where a single
  // colon stands in the cookbook name, as in 'foo:bar' and 'a:b::c'.
  std::vector<std::string> want = {
      "Run List Item 'foo:bar' has invalid cookbook name 'foo:bar'.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.\n"
      "Did you mean 'foo::bar'?",
      "Run List Item 'recipe[bad name]' has invalid cookbook name 'bad name'.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.",
      "Run List Item 'ok::bad!' has invalid recipe name 'bad!'.\n"
      "Recipe names can only contain alphanumerics, hyphens, and underscores.",
      "Run List Item 'recipe[]' has invalid cookbook name ''.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.",
      // Only an exact, whole recipe[...] or role[...] is unwrapped; anything else is a name.
      "Run List Item 'Role[db]' has invalid cookbook name 'Role[db]'.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.",
      "Run List Item '' has invalid cookbook name ''.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.",
      "Run List Item 'recipe[x' has invalid cookbook name 'recipe[x'.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.",
      "Named Run List 'ci' Item 'x::y::z' has invalid recipe name 'y::z'.\n"
      "Recipe names can only contain alphanumerics, hyphens, and underscores.",
      "Named Run List 'ci' Item 'a:b::c' has invalid cookbook name 'a:b'.\n"
      "Cookbook names can only contain alphanumerics, hyphens, and underscores.\n"
      "Did you mean 'a::b::c'?",
      "Cookbook 'twice' assigned to conflicting sources",
      "Cookbook 'same' assigned to conflicting sources",
      "Included policy 'p' assigned conflicting locations or was already specified",
      "You must specify the server's URI when using a default_source :hulo_server",
      "You must specify the server's URI when using a default_source :delivery_vendry",
      "You must specify the server's URI when using a default_source :artifactory",
      "You must specify the path to the hulo-repo when using a default_source :hulo_repo",
      "Invalid default_source type ':nope'",
  };
  EXPECT_EQ(policy.Errors, want);
  ASSERT_FALSE(st);
  std::string joined;
  // Builds the text the status should carry: all the errors joined by "; ", with no separator
  // before the first.
  for (const auto& e : want) joined += (joined.empty() ? "" : "; ") + e;
  EXPECT_EQ(st.error().message(), "policyfile: " + joined);

  // The declarations themselves are still reported, the first of each conflict kept.
  EXPECT_EQ(policy.RunList.size(), 9u);
  EXPECT_THAT(policy.NamedRunLists["ci"], ElementsAre("x::y::z", "a:b::c"));
  EXPECT_EQ(policy.Cookbooks["same"].VersionConstraint, "~> 1.0");
  // Of the six default_source calls, five are rejected and leave no entry; the one with an address
  // remains.
  ASSERT_EQ(policy.DefaultSources.size(), 1u);
  EXPECT_EQ(policy.DefaultSources[0].URI, "https://zarn.example");
}

// Covers an exception, a missing library, a syntax error and a missing run list. Each gives
// exactly one error. A name declared before the failure is kept; the case with the syntax error
// declares none, so its name stays unset.
TEST_F(RubyEvalTest, BrokenPolicyfilesStillReportWhatTheyDeclared) {
  struct Case {
    std::string text;
    std::string errorStart;
    std::optional<std::string> name;
  } cases[] = {
      {"name 'partial'\nrun_list 'a'\nraise 'boom'\n",
       "Evaluation of policyfile '/work/Policyfile.rb' raised an exception\n  Exception: RuntimeError \"boom\"\n",
       "partial"},
      {"name 'x'\nrun_list 'a'\nrequire 'no/such/library'\n",
       "Evaluation of policyfile '/work/Policyfile.rb' raised an exception\n  Exception: LoadError \"cannot load such file",
       "x"},
      {"run_list 'a'\ncookbook 'x', [\n", "Invalid Ruby syntax in Policyfile '/work/Policyfile.rb':\n\n", std::nullopt},
      {"name 'lonely'\n", "Invalid run_list. run_list cannot be empty", "lonely"},
  };
  for (const auto& c : cases) {
    auto [policy, st] = Policy(c.text);
    // This has to be an ASSERT, because the lines below index Errors[0].
    ASSERT_EQ(policy.Errors.size(), 1u) << c.text << (st ? "" : st.error().message());
    EXPECT_THAT(policy.Errors[0], StartsWith(c.errorStart));
    EXPECT_EQ(policy.Name, c.name);
    ASSERT_FALSE(st);
    // With a single error there is nothing to join, so the message is that error after the prefix.
    EXPECT_EQ(st.error().message(), "policyfile: " + policy.Errors[0]);
  }
}

// An explicit exit differs from an exception, which the shim records in its JSON. With status 0
// the guest ends normally but has written no out.json, so reading the result fails. A nonzero
// status is reported as such, followed by what the guest printed to standard error.
TEST_F(RubyEvalTest, ExplicitExitsAreFailures) {
  struct Case {
    std::string text;
    std::string messageStart;
    std::string contains;
  } cases[] = {
      {"run_list 'a'\nexit 0\n", "policyfile: engine produced no result: open ", "out.json: no such file or directory"},
      {"run_list 'a'\nexit 1\n", "policyfile: ruby.wasm evaluation failed: wasi: exit status 1\n", ""},
      {"$stderr.puts 'giving up'\nexit! 3\n", "policyfile: ruby.wasm evaluation failed: wasi: exit status 3\n",
       "giving up"},
  };
  for (const auto& c : cases) {
    auto out = EvalPolicyfile(c.text);
    // *out is evaluated only when the assertion fails, which is exactly when out holds a value.
    ASSERT_FALSE(out) << c.text << *out;
    EXPECT_THAT(out.error().message(), StartsWith(c.messageStart));
    EXPECT_THAT(out.error().message(), HasSubstr(c.contains));
  }
}

// A loop with an empty body makes no calls out to the host, so both the time limit and a cancelled
// context must be able to stop the guest in the middle of its own code.
TEST_F(RubyEvalTest, EndlessPolicyfileIsStoppedAtTheTimeLimit) {
  auto out = EvalPolicyfile("run_list 'a'\nloop {}\n", std::chrono::seconds(3));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(),
              StartsWith("policyfile: evaluation timed out after 3s (the file may loop forever): "));

  // The caller giving up stops the guest too (not the 60-second limit: that would say "timed out").
  auto [ctx, cancel] = api::WithCancel(api::Context::Background());
  // Evaluate blocks this thread, so the cancel has to come from another. The init-capture gives
  // the thread its own copy of the function, since a structured binding cannot portably be
  // captured by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cancel();
  });
  // No limit is passed, so the 60-second default applies and the cancel after 3 seconds comes well
  // before it.
  auto stopped = engine_->Evaluate(ctx, PolicyfileShim(), "run_list 'a'\nloop {}\n", "Policyfile.rb", "", {});
  // The join must come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(stopped);
  // The cause stays reachable through the wrapped error, so callers can recognise an interruption
  // without comparing text.
  EXPECT_TRUE(platform::errors::Is(stopped.error(), platform::wasm::ErrInterrupted)) << stopped.error().message();
  EXPECT_THAT(stopped.error().message(), StartsWith("policyfile: ruby.wasm evaluation failed: "));
}

// The guest builds links whose targets each look inside the work folder as text, then points
// its result file through them at a file beside the work folder: we must neither show that
// file nor wait on a FIFO there.
TEST_F(RubyEvalTest, ResultFileLinkedOutOfTheWorkFolderIsNeverRead) {
  ScopedEnv tmp("TMPDIR", dir_ + "/tmp");  // the work folder is made in here, so ../.. is dir_
  fs::create_directories(fs::path(dir_) / "tmp");
  // The opening quote is never closed, so this is not valid JSON. If the file were read as the
  // result, decoding would fail, and the error message could then carry its text.
  WriteFile(fs::path(dir_) / "secret", "\"TOPSECRET private key text");
  // Opening a FIFO for reading normally blocks until a writer appears, so following the link to
  // this one would hang the evaluation rather than return wrong data.
  ASSERT_EQ(::mkfifo((fs::path(dir_) / "fifo").c_str(), 0600), 0);
  for (const std::string target : {"secret", "fifo"}) {
    // Each link climbs one level. With W as the work folder, a/b leads to W, a/c to W's parent and
    // a/d to the parent of that, which is dir_. So out.json ends at dir_/secret or dir_/fifo.
    // Every step has its own rescue, so a refused link does not stop the others, and exit 0 ends
    // the guest before the shim writes a result of its own.
    std::string text = "run_list 'a'\n"
                       "[-> { Dir.mkdir('/zarn-engine/a') },\n"
                       " -> { File.symlink('..', '/zarn-engine/a/b') },\n"
                       " -> { File.symlink('b/..', '/zarn-engine/a/c') },\n"
                       " -> { File.symlink('c/..', '/zarn-engine/a/d') },\n"
                       " -> { File.symlink('a/d/" + target + "', '/zarn-engine/out.json') },\n"
                       "].each { |step| begin; step.call; rescue StandardError; end }\n"
                       "exit 0\n";
    // Runs on another thread so that a hang can be noticed. The 120-second wait is twice the
    // evaluation's default limit, so a slow but working run is not mistaken for one.
    auto pending = std::async(std::launch::async, [&] { return Policy(text); });
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      // The future from std::async waits for its task when destroyed, so without this write the
      // FAIL below would itself hang while leaving the function.
      std::ofstream(fs::path(dir_) / "fifo") << "x";  // release the stuck read before failing
      FAIL() << target << ": the evaluation hung reading the result";
    }
    auto [policy, st] = pending.get();
    ASSERT_FALSE(st) << target;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("TOPSECRET")));
    // The prefix is the one used for a missing result, so a link leading outside is treated as if
    // no result had been written.
    EXPECT_THAT(st.error().message(), StartsWith("policyfile: engine produced no result: ")) << st.error().message();
  }
}

// An evaluation restored from the image of a booted interpreter gives exactly what one after a
// fresh boot gives, including what Ruby took from the environment while booting; an image is
// shared only by evaluations whose boot-time variables agree.
TEST_F(RubyEvalTest, RestoredEvaluationsMatchFreshBoots) {
  // This second engine boots Ruby for every call and supplies the expected answers; the fixture's
  // engine, which may restore images, is compared with it.
  EngineOptions o;
  o.CacheDir = (fs::path(dir_) / "cache").string();
  o.BootEveryTime = true;
  Engine fresh(o);
  // Records state that Ruby settles while booting, such as encodings, load path, warning level and
  // program name, along with the environment in its order. The rand call also compares the random
  // generator's state, since a different seed would almost surely give another number.
  const std::string probe = R"rb(
run_list 'a'
default['env'] = ENV.to_h.to_a
default['boot'] = [$VERBOSE.inspect, $DEBUG.inspect, Encoding.default_external.to_s,
                   Encoding.default_internal.to_s, Encoding.find('locale').to_s, $LOAD_PATH,
                   $LOADED_FEATURES.grep(/semverse|json|set/).size, $0, Dir.pwd, rand(1 << 30)]
)rb";
  using Env = std::map<std::string, std::string>;
  // The environments vary both what affects booting, such as RUBYOPT, and what a script merely
  // reads, such as HOME. The texts include a syntax error and a nonzero exit, so failures are
  // compared as well as results.
  struct Case {
    std::string text;
    Env env;
  } cases[] = {
      {probe, {}},
      {probe, {{"RUBYOPT", "-W0"}, {"LANG", "C"}, {"HOME", "/home/u"}, {"ZZ", "last"}, {"AA", "first"}, {"UTF", "caf\xc3\xa9"}}},
      {probe, {{"HOME", "/other"}}},  // the first case's image with another environment
      {probe, {{"", "x"}, {"=C:", "C:\\"}, {"OK", "1"}}},  // names no environment can hold
      {"name 'x'\nrun_list 'a'\ndefault['s'] = Set.new([3, 1]).to_a\ncookbook 'c', '~> 1.2'\n", {}},
      {"run_list 'a'\ndef broken(\n", {}},
      {"$stderr.puts 'giving up'\nexit! 3\n", {{"RUBYOPT", "-W0"}}},
  };
  // The first round makes the images that are not there yet, and the second repeats every case
  // once they have been captured. An image spoiled by an earlier evaluation would show up as a
  // difference.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      auto want = fresh.Evaluate(api::Context::Background(), PolicyfileShim(), c.text, "Policyfile.rb", "", c.env);
      auto got = engine_->Evaluate(api::Context::Background(), PolicyfileShim(), c.text, "Policyfile.rb", "", c.env);
      // Both engines must agree on success before either side is read, because the value exists
      // only on success and the error only on failure.
      ASSERT_EQ(bool(want), bool(got)) << c.text;
      if (want) {
        EXPECT_EQ(*got, *want) << c.text;
      } else {
        EXPECT_EQ(got.error().message(), want.error().message()) << c.text;
      }
    }
  }
  auto verbose = engine_->Evaluate(api::Context::Background(), PolicyfileShim(), probe, "Policyfile.rb", "",
                                   {{"RUBYOPT", "-W0"}});
  ASSERT_TRUE(verbose) << verbose.error().message();
  EXPECT_THAT(*verbose, HasSubstr(R"("boot":["nil",)"));  // RUBYOPT took effect at boot
  // The environment is a sorted map, so AA comes first although ZZ is written before it in the
  // case. The expected text stops before UTF, whose value is not ASCII.
  auto listed = engine_->Evaluate(api::Context::Background(), PolicyfileShim(), probe, "Policyfile.rb", "", cases[1].env);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, HasSubstr(R"("env":[["AA","first"],["HOME","/home/u"],["LANG","C"],["RUBYOPT","-W0"],)"));
}

// The Policyfile's folder is seen in place and read-only; nothing the guest does lands in it.
TEST_F(RubyEvalTest, PolicyfileFolderIsSeenReadOnly) {
  // Written to the folder that Policy uses for its Policyfile, which the guest sees as /work.
  WriteFile(fs::path(dir_) / "p" / "data.txt", "from disk");
  auto [policy, st] = Policy(R"rb(
run_list 'a'
default['data'] = File.read('/work/data.txt')
default['self'] = __FILE__
default['wrote'] = begin
  File.write('/work/new.txt', 'x')
  'written'
rescue SystemCallError => e
  e.class.name
end
)rb");
  ASSERT_TRUE(st) << st.error().message();
  // The script rescues the failed write and stores the class of the error, so Errno::EROFS shows
  // that the guest met a read-only file system and not, say, a missing folder.
  EXPECT_EQ(policy.DefaultAttributes.dump(), R"({"data":"from disk","self":"/work/Policyfile.rb","wrote":"Errno::EROFS"})");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "p" / "new.txt"));
}

// Sorted because a directory is listed in no fixed order. A folder that does not exist throws
// here, unlike in ImageFiles.
std::vector<std::string> ImageFilesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The error code makes a missing images folder give an empty list, so a test that expects a file
// fails on the count rather than with an exception.
std::vector<fs::path> ImageFiles(const fs::path& cache) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache / "images", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A new engine restores the image another left on disk; an image that is truncated, belongs
// to another key (here the other shim's) or fails its digest is never used and is rebuilt.
TEST_F(RubyEvalTest, ImagesOnDiskAreReusedOrRebuilt) {
  fs::path cache = fs::path(dir_) / "image-cache";
  // Every call uses a new engine, so nothing can be reused from memory and any reuse must come
  // from the disk. The engine is destroyed on return and joins its savers then, so the image file
  // is complete by the time the caller looks for it.
  auto evaluate = [&](std::string_view shim, const std::string& text) {
    EngineOptions o;
    o.CacheDir = cache.string();
    Engine engine(o);
    return engine.Evaluate(api::Context::Background(), shim, text, shim == MetadataShim() ? "metadata.rb" : "Policyfile.rb",
                           "", {});
  };
  const std::string policyfile = "name 'disk'\nrun_list 'a'\ncookbook 'c', '~> 1.0'\n";
  auto first = evaluate(PolicyfileShim(), policyfile);
  ASSERT_TRUE(first) << first.error().message();
  auto files = ImageFiles(cache);
  ASSERT_EQ(files.size(), 1u);
  fs::path image = files[0];
  auto original = fs::file_size(image);
  // Tells a replaced file from one that was left alone or edited in place: a new file put under
  // the same name has another inode, while a change in place keeps it.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  auto kept = inode(image);
  // Sealed by the first check once a second old, then trusted unread; the damages below change
  // the file in place, which breaks the seal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Two passes are needed because they take different paths: the first checks the file and seals
  // it, and the second relies on that seal.
  for (int i = 0; i < 2; i++) {
    auto again = evaluate(PolicyfileShim(), policyfile);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(inode(image), kept);  // read, not rewritten
  }

  // The other shim has a key of its own, so its image is added beside the first instead of
  // replacing it.
  ASSERT_TRUE(evaluate(MetadataShim(), "name 'm'\n"));
  files = ImageFiles(cache);
  ASSERT_EQ(files.size(), 2u);
  // The list is sorted by file name, which says nothing about which shim a file belongs to, so the
  // new one is found by elimination.
  fs::path other = files[0] == image ? files[1] : files[0];

  std::string bytes;
  {
    std::ifstream in(image, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The copied image is whole and valid in itself, so only the comparison of keys can reject it.
  // The flipped byte leaves size and key intact, so only the digest can. Each damage starts from a
  // good file, because the evaluation before it has rebuilt the image.
  struct Damage {
    const char* what;
    std::function<void()> apply;
  } damages[] = {
      {"truncated", [&] { fs::resize_file(image, original / 2); }},
      {"another key", [&] { fs::copy_file(other, image, fs::copy_options::overwrite_existing); }},
      {"flipped memory byte",
       [&] {
         std::string changed = bytes;
         // The last nonzero byte is chosen so that the change falls on stored data and not on
         // zeros at the end of the file.
         size_t at = changed.find_last_not_of('\0');
         changed[at] ^= 0x01;
         std::ofstream(image, std::ios::binary | std::ios::trunc) << changed;
       }},
  };
  for (const auto& d : damages) {
    d.apply();
    // Taken after the damage and before the evaluation, so a different inode afterwards can only
    // come from the rebuild.
    auto damaged = inode(image);
    auto out = evaluate(PolicyfileShim(), policyfile);
    ASSERT_TRUE(out) << d.what << ": " << out.error().message();
    EXPECT_EQ(*out, *first) << d.what;
    EXPECT_NE(inode(image), damaged) << d.what << ": not rebuilt";
    EXPECT_EQ(fs::file_size(image), original) << d.what;
  }
  EXPECT_EQ(ImageFiles(cache).size(), 2u);  // no staging files left behind
}

// A staged image holds the memory as it was when staged, though the guest runs on before the
// file is written; zero pages are left out, and a file that cannot be written leaves nothing.
TEST(StagedImageTest, FileHoldsTheMemoryAsStaged) {
  constexpr uint64_t kPage = 65536;
  zarn::testing::ScratchDir dir("zarn-staged");
  auto inst = std::make_shared<platform::wasm::InstanceImage>();
  inst->memories.resize(2);
  inst->memories[0].pages = 4;
  // A run is a first page and a count of pages: {0, 1} is page 0, and {2, 2} is pages 2 and 3.
  // Page 1 lies in no run, so it must read back as zeros.
  inst->memories[0].runs = {{0, 1}, {2, 2}};  // page 1 is zero
  inst->memories[1].pages = 1;
  inst->memories[1].runs = {{0, 1}};
  inst->globals = {7, 9};
  reactor::RubyImage image{inst, {}, {3, 4}};
  image.wasi.random_state = "seed";
  std::vector<uint8_t> a(4 * kPage, 0), b(kPage, 'q');
  // Fills pages 0, 2 and 3 with 'a', 'c' and 'd', so a page restored at the wrong place is
  // recognised by its letter.
  for (uint64_t p : {0, 2, 3}) std::fill_n(a.begin() + p * kPage, kPage, static_cast<uint8_t>('a' + p));
  // One pointer for each memory, in the order of inst->memories.
  std::vector<const uint8_t*> live{a.data(), b.data()};

  const std::string path = dir.str("img");
  auto staged = StageImage(path, "key", image, live);
  ASSERT_TRUE(staged) << staged.error().message();
  // If Finish read the live memory instead of what was staged, the checks below would find 'X' and
  // 'Y'.
  std::fill(a.begin(), a.end(), 'X');  // the guest goes on
  std::fill(b.begin(), b.end(), 'Y');
  // Staging succeeds although the folder does not exist; the failure appears only in Finish, which
  // is where a caller must look for it.
  auto blocked = StageImage(dir.str("missing/img"), "key", image, live);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_FALSE((*blocked)->Finish());
  auto saved = (*staged)->Finish();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_THAT(ImageFilesIn(dir.str()), ElementsAre("img"));  // no staging file is left

  auto loaded = LoadImage(path, "key");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The image returned by Finish and the one read back from the file must be equivalent, since
  // either can serve later restores.
  for (const auto& img : {*saved, *loaded}) {
    ASSERT_EQ(img->instance->memories.size(), 2u);
    EXPECT_EQ(img->instance->globals, inst->globals);
    EXPECT_EQ(img->handles, image.handles);
    EXPECT_EQ(img->wasi.random_state, "seed");
    const auto& m0 = img->instance->memories[0];
    EXPECT_EQ(m0.runs, inst->memories[0].runs);
    ASSERT_TRUE(m0.file);
    const uint8_t* v0 = m0.file->View();
    ASSERT_NE(v0, nullptr);
    for (uint64_t p = 0; p < 4; p++) {
      // For page 2 this gives 'c', and for page 1 zero. The first and last bytes of each page are
      // compared, which catches both a shifted page and one cut short.
      uint8_t want = p == 1 ? 0 : static_cast<uint8_t>('a' + p);
      EXPECT_EQ(v0[p * kPage], want) << p;
      EXPECT_EQ(v0[p * kPage + kPage - 1], want) << p;
    }
    const uint8_t* v1 = img->instance->memories[1].file->View();
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v1[0], 'q');
    EXPECT_EQ(v1[kPage - 1], 'q');
  }
  // The file is intact, so this refusal comes from the key alone.
  EXPECT_FALSE(LoadImage(path, "other key"));
}

// A new engine takes the interpreter's translated code another left on disk; a file that is
// truncated, names another key or fails its digest is never used and is written anew.
TEST_F(RubyEvalTest, TranslatedCodeOnDiskIsReusedOrRebuilt) {
  fs::path cache = fs::path(dir_) / "code-cache";
  const std::string policyfile = "name 'code'\nrun_list 'a'\ncookbook 'c', '~> 1.0'\n";
  // As with the images, a new engine for each call leaves the disk as the only place the
  // translated code can be reused from.
  auto evaluate = [&] {
    EngineOptions o;
    o.CacheDir = cache.string();
    Engine engine(o);
    return engine.Evaluate(api::Context::Background(), PolicyfileShim(), policyfile, "Policyfile.rb", "", {});
  };
  // Looks the folder up afresh at each call, so it also serves at the end to show that the
  // rebuilds left one file.
  auto codeFiles = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache / "code", ec)) out.push_back(e.path());
    return out;
  };
  auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  auto first = evaluate();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(codeFiles().size(), 1u);
  fs::path code = codeFiles()[0];
  auto original = fs::file_size(code);
  auto kept = inode(code);
  // Once it is a second old, the file is sealed by the next check and later trusted unread;
  // every damage below changes it in place, which breaks the seal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 2; i++) {
    auto again = evaluate();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(inode(code), kept);  // read, not rewritten
  }
  // The loop above must have left a seal, which shows that sealing took place and the file was not
  // simply checked in full each time.
  EXPECT_FALSE(fs::is_empty(cache / "seals"));

  std::string bytes;
  {
    std::ifstream in(code, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Flips one bit in the copy of the good file and writes it all back under the same inode.
  // Starting from the saved bytes means that earlier damage does not carry over.
  auto rewrite = [&](size_t at) {
    std::string changed = bytes;
    changed[at] ^= 0x01;
    std::ofstream(code, std::ios::binary | std::ios::trunc) << changed;
  };
  // "module " is seven characters long, so adding 7 reaches the first character of the key after
  // it. The other two flips hit the middle of the file and its very last byte, which belongs to
  // the digest, so a change to either the code or its digest must be noticed.
  struct Damage {
    const char* what;
    std::function<void()> apply;
  } damages[] = {
      {"truncated", [&] { fs::resize_file(code, original / 2); }},
      {"another key", [&] { rewrite(bytes.find("module ") + 7); }},
      {"flipped code byte", [&] { rewrite(bytes.size() / 2); }},
      {"flipped digest byte", [&] { rewrite(bytes.size() - 1); }},
  };
  for (const auto& d : damages) {
    d.apply();
    auto damaged = inode(code);
    auto out = evaluate();
    ASSERT_TRUE(out) << d.what << ": " << out.error().message();
    EXPECT_EQ(*out, *first) << d.what;
    EXPECT_NE(inode(code), damaged) << d.what << ": not rebuilt";
    EXPECT_EQ(fs::file_size(code), original) << d.what;
  }
  EXPECT_EQ(codeFiles().size(), 1u);  // no staging files left behind
}

// Two processes starting with no image both evaluate, and one whole image remains.
TEST_F(RubyEvalTest, TwoProcessesCreatingTheImageBothSucceed) {
  fs::path cache = fs::path(dir_) / "race-cache";
  WriteFile(fs::path(dir_) / "race" / "Policyfile.rb", "name 'race'\nrun_list 'a'\n");
  // Sized before the threads start, so each can write to its own element without a lock and
  // without the vector moving.
  std::vector<platform::process::Output> outs(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    runs.emplace_back([&, i] {
      // The helper runs as a separate process, so the two share nothing but the cache folder and a
      // lock within one process could not coordinate them.
      auto r = platform::process::Run(
          {ZARN_RACE_HELPER, "--evaluate", cache.string(), (fs::path(dir_) / "race" / "Policyfile.rb").string()});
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
    EXPECT_THAT(o.out, HasSubstr(R"("name":"race")"));
  }
  // Equal output shows that it made no difference which process wrote the files, or whether one of
  // them found an image already there.
  EXPECT_EQ(outs[0].out, outs[1].out);
  EXPECT_EQ(ImageFiles(cache).size(), 1u);
  // Both wrote the translated code too; one whole file remains.
  size_t codeFiles = 0;
  std::error_code ec;
  // Adds one for each regular file, as true counts as 1; a leftover staging file would raise the
  // total.
  for (const auto& e : fs::directory_iterator(cache / "code", ec)) codeFiles += e.is_regular_file();
  EXPECT_EQ(codeFiles, 1u);
}

// An image that cannot be written (a file stands where its folder would be) costs nothing but
// the disk copy: the evaluation succeeds and the engine restores from memory afterwards.
TEST_F(RubyEvalTest, ImageCacheThatCannotBeWrittenNeverFailsAnEvaluation) {
  fs::path cache = fs::path(dir_) / "blocked-cache";
  WriteFile(cache / "images", "not a folder");
  EngineOptions o;
  o.CacheDir = cache.string();
  Engine engine(o);
  // The random number makes the comparison below meaningful, since an evaluation that started from
  // a different state would almost surely give another one.
  const std::string policyfile = "name 'blocked'\nrun_list 'a'\ndefault['n'] = rand(1 << 30)\n";
  auto first = engine.Evaluate(api::Context::Background(), PolicyfileShim(), policyfile, "Policyfile.rb", "", {});
  ASSERT_TRUE(first) << first.error().message();
  auto again = engine.Evaluate(api::Context::Background(), PolicyfileShim(), policyfile, "Policyfile.rb", "", {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);  // the same seeded state, restored
  EXPECT_TRUE(fs::is_regular_file(cache / "images"));
}

// The host has HOME set, but a metadata.rb gets no variables, so the version must be 1.2.0; any
// variable that got through would be named in it. The maintainer and supports lines are accepted
// without adding to the result.
TEST_F(RubyEvalTest, MetadataReportsNameVersionAndOrderedDependencies) {
  fs::path cookbook = fs::path(dir_) / "cookbooks" / "demo";
  WriteFile(cookbook / "metadata.rb", R"rb(
name 'demo'
version ENV.to_h.empty? ? '1.2.0' : "leaked #{ENV.keys.join(',')}"
maintainer 'Someone'
supports 'debian', '>= 12'
depends 'b', '~> 1.0'
depends 'a'
%w[c d].each { |cb| depends cb, '= 3' }
depends 'b', '>= 2'
depends 'bad', '>= 1', '< 2'
)rb");
  ScopedEnv home("HOME", "/home/metadata");
  MetadataResult md;
  Status st = engine_->EvaluateMetadataFile(api::Context::Background(), (cookbook / "metadata.rb").string(), &md);
  // The bad dependency makes the status an error, yet the name, version and valid dependencies
  // checked below are still filled in.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "policyfile: metadata.rb: invalid dependency 'bad': '>= 1, < 2' did not contain a valid operator or a "
            "valid version string.");
  EXPECT_EQ(md.Name, "demo");
  EXPECT_EQ(md.Version, "1.2.0");
  std::vector<std::pair<std::string, std::string>> deps;
  for (const auto& d : md.Dependencies) deps.emplace_back(d.Name, d.Constraint);
  // Declaring b again replaces its constraint but keeps its place, so it stays first with ">=
  // 2.0.0" and not "~> 1.0". Short versions are padded to three parts, as '= 3' becomes "= 3.0.0".
  // The rejected dependency is left out of the list.
  EXPECT_THAT(deps, ElementsAre(std::pair<std::string, std::string>{"b", ">= 2.0.0"},
                                std::pair<std::string, std::string>{"a", ">= 0.0.0"},
                                std::pair<std::string, std::string>{"c", "= 3.0.0"},
                                std::pair<std::string, std::string>{"d", "= 3.0.0"}));
}

}  // namespace
}  // namespace zarn::cli::policyfile::rubyeval
