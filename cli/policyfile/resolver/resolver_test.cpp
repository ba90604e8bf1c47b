/*
 * Drives Resolve over small cookbook trees written to temporary directories, with canned answers
 * in place of Ruby. policyFrom decodes evaluation JSON into the resolver's input, and the same
 * text is normally passed along as raw, so the two describe one policy. FakeMetadata supplies the
 * evaluator and records which paths were asked for. One test pins a complete lock and its
 * repeatability, a table pins the error text and error type of failing policies, and the last test
 * gives a good policy together with broken raw text.
 */
#include "cli/policyfile/resolver/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/policyfile/rubyeval/rubyeval.h"
#include "platform/process/process.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::policyfile::resolver {
namespace {

namespace fs = std::filesystem;
using zarn::platform::fsutil::PathOf;
using zarn::platform::fsutil::TextOf;
using platform::errors::As;

// Owns one directory for the length of a scope; paths taken from it are of no use once the object
// is gone.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = TextOf(fs::temp_directory_path() / "zarn-resolver-XXXXXX");
    // mkdtemp replaces the X characters inside tmpl, which is why the template is a local,
    // writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parents and writes the bytes unchanged, which matters because file contents feed
// the identifier. Empty text still creates the file, as the case without metadata needs.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty, since an empty one matches at each
// position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The evaluated Policyfile, decoded from the JSON the Ruby evaluation reports.
PolicyInput policyFrom(std::string_view raw) {
  rubyeval::EvaluatedPolicy p;
  auto st = platform::json::FromJSON(platform::json::Value::parse(raw), p);
  // EXPECT, because a fatal ASSERT can't be used in a function that returns a value; after a
  // failed decode the test goes on with whatever p holds.
  EXPECT_TRUE(st) << st.error().message();
  return PolicyInputFrom(p);
}

// Stands in for the Ruby evaluation of metadata.rb: answers by cookbook directory name.
struct FakeMetadata {
  // Keyed by the last directory name: ".../shared/base/metadata.rb" is answered by the entry
  // "base". An entry may also hold an error, to play a refused evaluation.
  std::map<std::string, zarn::Result<MetadataResult>> byDir;
  std::vector<std::string> asked;
  MetadataEvaluator fn() {
    // The evaluator captures this, so the FakeMetadata has to outlive each Resolve call that uses
    // it.
    return [this](const std::string& path) -> zarn::Result<MetadataResult> {
      asked.push_back(path);
      // at throws for a directory without an entry, so an unexpected evaluation can't pass
      // unnoticed.
      return byDir.at(TextOf(PathOf(path).parent_path().filename()));
    };
  }
};

// Content identifier computed by the shell: SHA-1 over sorted "path:md5" lines, top-level
// dot directories left out.
std::string shellIdentifier(const std::string& dir) {
  // The directory arrives as $0, which keeps its characters out of the script's quoting. LC_ALL=C
  // makes sort compare bytes whatever the locale, and cut drops the file name that md5sum and
  // sha1sum print after the digest.
  auto r = platform::process::Run(
      {"sh", "-c",
       "cd \"$0\" && find . \\( -path './.*' -type d -prune \\) -o -type f -print | sed 's|^\\./||' | LC_ALL=C sort | while read -r f; do "
       "printf '%s:%s\\n' \"$f\" \"$(md5sum < \"$f\" | cut -c1-32)\"; done | sha1sum | cut -c1-40",
       dir});
  // A failed command gives an empty string, and substr drops the newline that ends the output.
  return r && r->exitCode == 0 ? r->out.substr(0, 40) : "";
}

// {dir} stands for the temporary directory and is replaced before parsing. Several values are
// there to be checked in the lock: the absolute path of base, the trailing slash of
// cookbooks/web/, the number 1.10, the key b ahead of a, and a null override_attributes.
constexpr char kPolicy[] = R"({"name":"web-app","run_list":["web","recipe[apt::repo]"],"named_run_lists":{},
  "default_source":[{"type":"community","uri":"https://community.invalid"}],
  "cookbooks":{"apt":{"version_constraint":"~> 2.0","source_options":{"path":"cookbooks/apt"}},
               "base":{"version_constraint":">= 0.0.0","source_options":{"path":"{dir}/shared/base"}},
               "web":{"version_constraint":">= 0.0.0","source_options":{"path":"cookbooks/web/"}}},
  "included_policies":[],"default_attributes":{"b":1.10,"a":"x"},"override_attributes":null,"errors":[]})";

TEST(Resolve, PathCookbooksFromJsonAndRubyMetadata) {
  TempDir tmp;
  fs::path root = tmp.path();
  writeFile(root / "policy/cookbooks/apt/metadata.json", R"({"name":"apt","version":"3.1.0"})");
  writeFile(root / "policy/cookbooks/apt/recipes/repo.rb", "package 'x'\n");
  writeFile(root / "policy/cookbooks/web/metadata.json",
            R"({"name":"web","version":"1.0.0","dependencies":{"base":["~>1.2"],"apt":">= 3"}})");
  writeFile(root / "policy/cookbooks/web/recipes/default.rb", "include_recipe 'apt'\n");
  // Must not affect the identifier: the shell computation below covers just metadata.json and
  // recipes/default.rb of this cookbook.
  writeFile(root / "policy/cookbooks/web/.git/HEAD", "ref\n");
  // The literal reader sees 1.2.0 here while Ruby reports "1.2"; both must agree.
  writeFile(root / "shared/base/metadata.rb", "name 'base'\nversion '1.2'\ndepends 'apt'\n");
  writeFile(root / "shared/base/recipes/default.rb", "\n");
  FakeMetadata fake;
  fake.byDir.emplace("base", MetadataResult{"base", "1.2", {{"apt", ">= 0.0.0"}}});

  std::string raw = replaceAll(kPolicy, "{dir}", tmp.path());
  std::string policyDir = TextOf(root / "policy");
  auto r = Resolve(policyFrom(raw), raw, policyDir, fake.fn());
  ASSERT_TRUE(r) << r.error().message();
  // apt and web bring a metadata.json, so the evaluator is asked for base alone. This has to be
  // checked before the second Resolve, which adds to the same list.
  ASSERT_EQ(fake.asked.size(), 1u);

  // The declared "~> 2.0" of the path cookbook apt is not a demand.
  std::vector<std::string> got;
  for (const auto& c : r->Cookbooks) got.push_back(c.Name + " " + c.Version + " " + c.Source);
  // The trailing slash of web's path is gone, and the absolute path of base has become relative to
  // the policy directory: {dir}/shared/base seen from {dir}/policy is ../shared/base.
  EXPECT_EQ(got, (std::vector<std::string>{"apt 3.1.0 cookbooks/apt", "base 1.2 ../shared/base",
                                           "web 1.0.0 cookbooks/web"}));
  // Cookbooks is ordered by name, so index 2 is web.
  EXPECT_EQ(r->Cookbooks[2].Identifier, shellIdentifier(TextOf(root / "policy/cookbooks/web")));

  auto lock = platform::jsontree::Parse(r->LockJSON);
  ASSERT_TRUE(lock);
  std::vector<std::string> keys;
  for (const auto& m : lock->members) keys.push_back(m.key);
  // Checks order as well as presence. The policy's named_run_lists is empty and leaves no key in
  // the lock, while an empty included_policies still gives included_policy_locks.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision_id", "name", "run_list", "included_policy_locks", "cookbook_locks",
                                            "default_attributes", "override_attributes", "solution_dependencies"}));
  EXPECT_EQ(lock->Find("revision_id")->text, r->RevisionID);
  EXPECT_EQ(platform::jsontree::Write(*lock->Find("run_list")), R"(["recipe[web::default]","recipe[apt::repo]"])");
  // Neither the final zero of 1.10 nor the order of b and a would survive a trip through a number
  // and a sorted map.
  EXPECT_EQ(platform::jsontree::Write(*lock->Find("default_attributes")), R"({"b":1.10,"a":"x"})");
  // A null in the evaluation becomes an empty object in the lock.
  EXPECT_EQ(platform::jsontree::Write(*lock->Find("override_attributes")), "{}");
  // metadata.json dependencies by name with normalised constraints; metadata.rb's as declared.
  EXPECT_EQ(platform::jsontree::Write(*lock->Find("solution_dependencies")),
            R"J({"Policyfile":[["apt","~\u003e 2.0"],["base","\u003e= 0.0.0"],["web","\u003e= 0.0.0"]],)J"
            R"J("dependencies":{"apt (3.1.0)":[],"base (1.2)":[["apt","\u003e= 0.0.0"]],)J"
            R"J("web (1.0.0)":[["apt","\u003e= 3.0.0"],["base","~\u003e 1.2"]]}})J");
  // Compared as text because the indentation is part of what is pinned.
  EXPECT_NE(r->LockJSON.find("\"source_options\": {\n        \"path\": \"../shared/base\"\n      }"), std::string::npos);

  auto again = Resolve(policyFrom(raw), raw, policyDir, fake.fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LockJSON, r->LockJSON);
  EXPECT_EQ(again->RevisionID, r->RevisionID);
}

// Each row writes its files, resolves its policy and compares the whole message. The row with web
// and apt shows how the named cookbook depends on search order: apt sorts first and is fixed at
// 3.1.0, then web 1.0.0 asks for "~> 2.0" and is rejected, so the error names web and lists web's
// own constraint.
TEST(Resolve, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the Policyfile's directory
    // Evaluation JSON, used both as the decoded policy and as the raw text; fields a row does not
    // need are left out.
    const char* policy;
    const char* message;  // {dir} is the Policyfile's directory
    // Compares just the start of the message, for the row whose message goes on after the expected
    // text.
    bool prefix = false;
    // The cookbook a NoSolutionError must name; null means the error must not be of that type.
    // Rows are filled by position, so a row that sets this has to spell out prefix too.
    const char* noSolutionFor = nullptr;
  } cases[] = {
      {"run list names an undeclared cookbook",
       {},
       R"({"run_list":["nginx"]})",
       "cookbook \"nginx\" is required but is not provided by any source",
       false,
       "nginx"},
      {"a depends binds the path cookbook's real version",
       {{"apt/metadata.json", R"({"version":"3.1.0"})"},
        {"web/metadata.json", R"({"version":"1.0.0","dependencies":{"apt":"~> 2.0"}})"}},
       R"({"run_list":["web"],"cookbooks":{"apt":{"version_constraint":"~> 2.0","source_options":{"path":"apt"}},
           "web":{"source_options":{"path":"web"}}}})",
       "no version of cookbook \"web\" satisfies all constraints: = 1.0.0",
       false,
       "web"},
      {"transitive dependency nobody provides",
       {{"web/metadata.json", R"({"version":"1.0.0","dependencies":{"zlib":"~> 2.0"}})"}},
       R"({"run_list":["web"],"cookbooks":{"web":{"source_options":{"path":"web"}}}})",
       "cookbook \"zlib\" is required but is not provided by any source",
       false,
       "zlib"},
      {"no source options",
       {},
       R"({"run_list":["x"],"cookbooks":{"x":{}}})",
       "zarn: cookbook \"x\" has no resolvable source (only path: sources are supported yet)"},
      {"path that is not text",
       {},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":3}}}})",
       "zarn: cookbook \"x\" has no resolvable source (only path: sources are supported yet)"},
      {"git source",
       {},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"git":"https://example.invalid/x.git"}}}})",
       "zarn: cookbook \"x\" uses a git source, which the resolver can't resolve yet; only path: sources are supported"},
      {"first source key in a fixed order",
       {},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"hulo_server":"h","vendry":"v","github":"o/x"}}}})",
       "zarn: cookbook \"x\" uses a github source, which the resolver can't resolve yet; only path: sources are "
       "supported"},
      {"include_policy",
       {},
       R"({"run_list":["x"],"included_policies":[{"name":"base","source_options":{"path":"base.lock.json"}}]})",
       "zarn: include_policy is not yet supported by the resolver"},
      {"missing directory",
       {},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"nope"}}}})",
       "zarn: cookbook \"x\" path source \"nope\" is not a directory: stat {dir}/nope: no such file or directory"},
      {"a file, not a directory",
       {{"x", "plain"}},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})",
       "zarn: cookbook \"x\" path source \"x\" is not a directory"},
      {"no metadata",
       {{"x/recipes/default.rb", ""}},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})",
       "zarn: cookbook \"x\": no metadata.rb or metadata.json found in {dir}/x"},
      {"empty version",
       {{"x/metadata.json", R"({"name":"x"})"}},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})",
       "zarn: cookbook \"x\" has invalid version \"\": invalid version \"\""},
      {"dependency constraint in metadata.json",
       {{"x/metadata.json", R"({"version":"1.0.0","dependencies":{"y":"junk"}})"}},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})",
       "zarn: cookbook \"x\": {dir}/x/metadata.json: dependency \"y\": invalid version constraint \"junk\""},
      {"broken metadata.json",
       {{"x/metadata.json", "{"}},
       R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})",
       "zarn: cookbook \"x\": {dir}/x/metadata.json: zarn: parse {dir}/x/metadata.json: ",
       true},
      {"metadata.rb the evaluation refused",
       {{"bad/metadata.rb", "depends 'a', '>= 1', '< 2'\n"}},
       R"({"run_list":["bad"],"cookbooks":{"bad":{"source_options":{"path":"bad"}}}})",
       "zarn: cookbook \"bad\": policyfile: metadata.rb: invalid dependency 'a'"},
      {"dependency constraint from metadata.rb",
       {{"odd/metadata.rb", "version '1.0.0'\n"}},
       R"({"run_list":["odd"],"cookbooks":{"odd":{"source_options":{"path":"odd"}}}})",
       "zarn: cookbook \"odd\" depends on \"y\" with invalid constraint \"junk\": invalid version constraint \"junk\""},
  };
  FakeMetadata fake;
  // The evaluator's own error must come through with just the cookbook's name put in front.
  fake.byDir.emplace("bad", zarn::Fail(platform::errors::New("policyfile: metadata.rb: invalid dependency 'a'")));
  // "junk" from an evaluated metadata.rb is reported by the solver, when it picks odd 1.0.0. The
  // same text in a metadata.json is reported with the file's path instead.
  fake.byDir.emplace("odd", MetadataResult{"odd", "1.0.0", {{"y", "junk"}}});
  for (const auto& c : cases) {
    // A new directory for each row, so files of one case can't satisfy another.
    TempDir tmp;
    for (const auto& [path, text] : c.files) writeFile(PathOf(tmp.path()) / path, text);
    auto r = Resolve(policyFrom(c.policy), c.policy, tmp.path(), fake.fn());
    ASSERT_FALSE(r) << c.name;
    // The directory name is known just at run time, so {dir} is filled in here.
    std::string want = replaceAll(c.message, "{dir}", tmp.path());
    std::string msg = r.error().message();
    if (c.prefix) {
      EXPECT_EQ(msg.substr(0, want.size()), want) << c.name;
    } else {
      EXPECT_EQ(msg, want) << c.name;
    }
    // The type is checked apart from the text, because callers can tell an unsolvable policy from
    // other failures by it.
    auto* ns = As<NoSolutionError>(r.error());
    if (c.noSolutionFor) {
      ASSERT_NE(ns, nullptr) << c.name;
      EXPECT_EQ(ns->Cookbook, c.noSolutionFor) << c.name;
    } else {
      EXPECT_EQ(ns, nullptr) << c.name;
    }
  }
}

// The policy is decoded from valid JSON and could be resolved, which leaves the cut-off raw text
// as the reason to fail.
TEST(Resolve, RawDocumentMustBeJson) {
  TempDir tmp;
  writeFile(PathOf(tmp.path()) / "x/metadata.json", R"({"version":"1.0.0"})");
  auto policy = policyFrom(R"({"run_list":["x"],"cookbooks":{"x":{"source_options":{"path":"x"}}}})");
  // A null evaluator will do here: x has a metadata.json, so there is no metadata.rb to evaluate.
  auto r = Resolve(policy, "{\"default_attributes\":", tmp.path(), nullptr);
  ASSERT_FALSE(r);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(r.error().message().rfind("zarn: parse evaluation output: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace zarn::cli::policyfile::resolver
