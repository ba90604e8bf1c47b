/*
 * Exercises the lock-file code from parsing to reading back an exported bundle, checking exact
 * error text as well as results. The pure functions run over tables of inputs in which an empty
 * expected error means success. Fetching and exporting work on real directories, with the real git
 * and tar programs except where a test substitutes its own. The fixtures share a temporary root:
 * SetUp builds sources below it and points a Fetcher's cache there, and TearDown deletes the whole
 * tree. Fetches go through EnsureCookbook, and the tests then look into the cache folder as well,
 * since a failed or concurrent fetch must not leave partial entries behind.
 */
#include "cli/policyfile/policyfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/internal/tarball/tarball.h"
#include "platform/fsutil/fsutil.h"
#include "platform/process/process.h"

namespace zarn::cli::policyfile {
namespace {

namespace fs = std::filesystem;
using zarn::platform::fsutil::PathOf;
using zarn::platform::fsutil::TextOf;

// Creates missing parent folders first, so tests can name deep paths directly. Binary mode keeps
// the bytes exact for later comparisons, and the temporary stream closes at the end of the
// statement, so the file is complete before the next line runs.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives a marker instead of failing when the file can't be read, so a comparison shows the
// mismatch and the call can also be used inside a failure message for a file that may not exist.
std::string readFile(const fs::path& p) {
  auto r = platform::fsutil::ReadFile(TextOf(p));
  return r ? *r : "<unreadable>";
}

// Runs git in dir and returns its raw output, trailing newline included. Identity and default
// branch are passed with -c, so commits work on a machine without any git configuration. A failure
// is recorded but doesn't stop the caller.
std::string git(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                                "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options o;
  o.dir = dir;
  auto out = platform::process::Run(argv, o);
  // Two failures are told apart here: git could not be run at all, which leaves only an error, or
  // it ran and exited non-zero, in which case its stderr is shown.
  EXPECT_TRUE(out && out->exitCode == 0) << (out ? out->err : out.error().message());
  return out ? out->out : "";
}

// Gives each test a fresh directory. A derived fixture with its own SetUp has to call this one
// first, because root_ is empty until then.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::fsutil::MkdirTemp("", "zarn-policyfile-test-");
    ASSERT_TRUE(d);
    root_ = *d;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// Splices its arguments into the JSON without escaping, so they must already be valid inside a
// string, and cookbooks must be a complete JSON object. The revision is written even when empty,
// which lets a test cover a key that is present but blank.
std::string lockWith(const std::string& name, const std::string& cookbooks, const std::string& revision = "abc") {
  return R"({"revision_id":")" + revision + R"(","name":")" + name + R"(","cookbook_locks":)" + cookbooks + "}";
}

// Several rows fix the order of the checks and not just their outcome: the first has both an empty
// policy name and a bad cookbook name, and the policy name must be reported. The length limit is
// tested on both sides, 255 accepted and 256 refused, and a colon passes in a policy name but not
// in a cookbook lock name.
TEST(ParsePolicyfileLock, Validation) {
  // A valid entry for "a" lets validation move on to "b c", whose name and identifier are both
  // bad, so that row shows which of the two is reported.
  const std::string okID = R"({"identifier":"ab12"})";
  struct Case {
    std::string bytes;
    std::string err;  // empty: accepted
  } cases[] = {
      {R"({"name":"","cookbook_locks":{"my cookbook":{}}})", "zarn: policyfile lock is missing a policy name"},
      {R"({"cookbook_locks":{}})", "zarn: policyfile lock is missing a policy name"},
      {lockWith(std::string(256, 'a'), "{}"),
       "zarn: policyfile lock has an invalid policy name \"" + std::string(256, 'a') +
           "\": the server accepts 1 to 255 letters (A-Z, a-z), digits, dots, underscores, hyphens and colons"},
      {lockWith(std::string(255, 'a'), "{}"), ""},
      {lockWith("app:web", "{}"), ""},
      {lockWith("web", "{}", "bad id"),
       "zarn: policyfile lock has an invalid revision id \"bad id\": the server accepts 1 to 255 letters (A-Z, "
       "a-z), digits, dots, underscores, hyphens and colons"},
      {lockWith("web", "{}", ""), ""},
      {lockWith("web", R"({"my cookbook":{}})"),
       "zarn: policyfile lock has an invalid cookbook lock name \"my cookbook\": the server accepts only letters "
       "(A-Z, a-z), digits, dots, underscores and hyphens"},
      {lockWith("web", R"({"a:b":{}})"),
       "zarn: policyfile lock has an invalid cookbook lock name \"a:b\": the server accepts only letters (A-Z, "
       "a-z), digits, dots, underscores and hyphens"},
      // names in ascending order, each name before its identifier
      {lockWith("web", R"({"b c":{},"a":{"identifier":"x/y"}})"),
       "zarn: cookbook lock \"a\" has an invalid identifier \"x/y\": the server accepts 1 to 255 letters (A-Z, "
       "a-z), digits, dots, underscores, hyphens and colons"},
      {lockWith("web", R"({"a":)" + okID + R"(,"b c":{"identifier":"x/y"}})"),
       "zarn: policyfile lock has an invalid cookbook lock name \"b c\": the server accepts only letters (A-Z, "
       "a-z), digits, dots, underscores and hyphens"},
      {lockWith("web", R"({"apt":{"identifier":"","cache_key":null,"scm_info":null}})"), ""},
      {"{", "zarn: parse policyfile lock: "},
  };
  for (const auto& c : cases) {
    auto rev = ParsePolicyfileLock(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(rev) << c.bytes << ": " << rev.error().message();
    } else {
      // Stops the test on an unexpected success, because the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(rev) << c.bytes;
      // Only the leading part is compared, so the row with the truncated "{" does not depend on
      // the JSON parser's own wording after the colon.
      EXPECT_EQ(rev.error().message().substr(0, c.err.size()), c.err) << c.bytes;
    }
  }
}

// Each row with several keys shows which one wins, whatever their order in the JSON. Only the
// winning key has its type checked: a numeric git is ignored beside a path, but is an error when
// it stands alone.
TEST(OriginOf, FirstPresentKeyAndErrors) {
  struct Case {
    std::string options;
    std::string kind, value, err;
  } cases[] = {
      {R"({"hulo_server":"x","git":"g","path":"p"})", "path", "p", ""},
      {R"({"hulo_server":"x","git":"g"})", "git", "g", ""},
      {R"({"hulo_server":"https://s","artifactserver":"https://a/x"})", "artifactserver", "https://a/x", ""},
      {R"({"hulo_server":"https://s"})", "hulo_server", "https://s", ""},
      {R"({"git":7,"path":"p"})", "path", "p", ""},
      {R"({"git":7})", "", "", "zarn: source_options.git is not a string"},
      {R"({"vendry":"x"})", "", "", "zarn: unsupported or missing cookbook source in source_options"},
  };
  for (const auto& c : cases) {
    CookbookLock lock;
    lock.SourceOptions = json::Value::parse(c.options);
    auto o = OriginOf(lock);
    if (c.err.empty()) {
      ASSERT_TRUE(o) << c.options;
      EXPECT_EQ(o->Kind, c.kind);
      EXPECT_EQ(o->Value, c.value);
    } else {
      ASSERT_FALSE(o) << c.options;
      EXPECT_EQ(o.error().message(), c.err);
    }
  }
}

// The backslash is refused along with the slash, although POSIX allows it in a file name. Each bad
// component is tried alone, so the error can be matched to it exactly.
TEST(SafeJoin, RefusesUnsafeComponents) {
  for (std::string bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto j = SafeJoin("/cache", {bad});
    ASSERT_FALSE(j) << bad;
    // The message shows the component quoted, with backslashes doubled: the input a\b appears as
    // a\\b. Among these inputs the backslash is the one character that needs escaping.
    EXPECT_EQ(j.error().message(), "unsafe path component \"" + [&] {
      std::string q;
      for (char c : bad) q += c == '\\' ? std::string("\\\\") : std::string(1, c);
      return q;
    }() + "\"");
  }
  // Dots inside a longer component are fine; only a component that is exactly one or two dots is
  // refused for them.
  auto ok = SafeJoin("/cache", {"apt-1.0.0"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/cache/apt-1.0.0");
}

// In a Ruby single-quoted literal only the quote and the backslash need escaping, so it's a\b
// becomes 'it\'s a\\b' and other text passes unchanged.
TEST(RubyQuote, EscapesBackslashAndQuote) {
  EXPECT_EQ(RubyQuote("web"), "'web'");
  EXPECT_EQ(RubyQuote(R"(it's a\b)"), R"('it\'s a\\b')");
}

// A `git` first on PATH that records every call, so refusals can show that nothing ran.
class GitRefusals : public TempDir {};

TEST_F(GitRefusals, NothingIsStarted) {
  fs::path bin = root_ / "bin";
  fs::path log = root_ / "git-calls";
  // The script appends its arguments to the log and then fails. The log therefore exists only if
  // git was started, and even accepted URLs end in an error without touching the network.
  writeFile(bin / "git", "#!/bin/sh\necho \"$@\" >> '" + TextOf(log) + "'\nexit 1\n");
  // Without the execute bit the PATH search would pass over this file and find the real git.
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  // Putting the folder in front keeps the other programs reachable. The change affects the whole
  // process, which is why the old value is kept for the end of the test.
  setenv("PATH", (TextOf(bin) + ":" + oldPath).c_str(), 1);

  Fetcher f;
  f.CacheRoot = TextOf(root_ / "cache");
  struct Case {
    std::string url, options, err;
  } cases[] = {
      {"https://example.invalid/x.git", R"({})", "git source has no revision, ref, tag or branch to check out"},
      {"-uhttps://x", R"({"tag":"v1"})", "refusing git source URL beginning with '-': \"-uhttps://x\""},
      {"https://x/r.git", R"({"revision":"--upload-pack=evil"})",
       "refusing git revision beginning with '-': \"--upload-pack=evil\""},
      {"ftp://host/r.git", R"({"branch":"main"})", "refusing git source URL with unsupported scheme: \"ftp://host/r.git\""},
      {"ext::sh -c touch% /tmp/pwned", R"({"branch":"main"})",
       "refusing git source URL using transport helper \"ext\": \"ext::sh -c touch% /tmp/pwned\""},
      {"fd::17", R"({"ref":"main"})", "refusing git source URL using transport helper \"fd\": \"fd::17\""},
  };
  // All rows can share the cache key "k" because a refused fetch creates no entry; an existing one
  // would be returned without looking at the source.
  for (const auto& c : cases) {
    CookbookLock lock;
    lock.CacheKey = "k";
    lock.SourceOptions = json::Value::parse(c.options);
    // The URL is added after parsing, so the options column holds just the checkout target. An
    // empty object there means that nothing was named to check out.
    lock.SourceOptions["git"] = c.url;
    auto got = f.EnsureCookbook(api::Context::Background(), "app", lock);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), "cookbook \"app\": " + c.err);
  }
  EXPECT_FALSE(fs::exists(log)) << readFile(log);
  // Nothing is left in the cache either.
  EXPECT_TRUE(fs::is_empty(root_ / "cache"));

  // Accepted forms do start git (which fails here, as the wrapper exits 1).
  for (std::string url : {"git@example.invalid:team/app.git", "HTTPS://example.invalid/app.git", "/srv/app.git"}) {
    CookbookLock lock;
    lock.CacheKey = "k";
    lock.SourceOptions = json::Value::object({{"git", url}, {"tag", "v1"}});
    auto got = f.EnsureCookbook(api::Context::Background(), "app", lock);
    ASSERT_FALSE(got);
    // The URL must appear in the error exactly as given, including the upper-case scheme, which
    // shows that the scheme check ignores case without rewriting the address.
    EXPECT_NE(got.error().message().find("git clone " + url), std::string::npos) << got.error().message();
  }
  std::istringstream calls(readFile(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(calls, line);) lines.push_back(line);
  // Three accepted URLs give three calls: once a clone fails, no further git command follows for
  // that entry.
  ASSERT_EQ(lines.size(), 3u);
  // The -- ends git's option parsing, so whatever follows is taken as the repository and not as a
  // flag.
  EXPECT_EQ(lines[0].rfind("clone --quiet -- git@example.invalid:team/app.git ", 0), 0u) << lines[0];
  // Later tests in the same process need the real git again.
  setenv("PATH", oldPath.c_str(), 1);
}

// A local repository with a cookbook in a subfolder: tag v1, then a branch with a change.
class GitFetch : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    fs::path src = root_ / "src";
    fs::create_directories(src);
    git({"init", "--quiet"}, TextOf(src));
    // The cookbook sits below the repository root, so a fetch finds it only with a matching rel.
    // The docs folder is there for the case where rel exists but holds no metadata.
    writeFile(src / "cookbooks/app/metadata.json", R"({"name":"app","version":"1.0.0"})");
    writeFile(src / "cookbooks/app/recipes/default.rb", "# v1\n");
    writeFile(src / "docs/readme.txt", "no cookbook here\n");
    git({"add", "."}, TextOf(src));
    git({"commit", "--quiet", "-m", "one"}, TextOf(src));
    git({"tag", "v1"}, TextOf(src));
    first_ = git({"rev-parse", "HEAD"}, TextOf(src));
    // Strips the newline that rev-parse prints: with a 40-character id the last other character is
    // at index 39, so erasing starts at 40. If nothing but newlines came back, the search gives
    // npos, adding one wraps to 0, and the string becomes empty.
    first_.erase(first_.find_last_not_of('\n') + 1);
    // The branch changes the recipe text, so the content alone tells which commit was checked out.
    // It also stays the current branch, so a plain clone would show "# feature" and the v1 cases
    // need a real checkout.
    git({"checkout", "--quiet", "-b", "feature"}, TextOf(src));
    writeFile(src / "cookbooks/app/recipes/default.rb", "# feature\n");
    git({"commit", "--quiet", "-am", "two"}, TextOf(src));
    // Fetches clone from this bare copy, which a test can delete to prove that the cache is used
    // without it.
    git({"clone", "--quiet", "--bare", TextOf(src), TextOf(root_ / "app.git")}, TextOf(root_));
    f_.CacheRoot = TextOf(root_ / "cache");
  }

  // Callers give the options without the git key, which is filled in here with the bare
  // repository. The cookbook is called "app" throughout, so key and options are what vary.
  Result<std::string> fetch(const std::string& key, json::Value options) {
    CookbookLock lock;
    lock.CacheKey = key;
    lock.SourceOptions = std::move(options);
    lock.SourceOptions["git"] = TextOf(root_ / "app.git");
    return f_.EnsureCookbook(api::Context::Background(), "app", lock);
  }

  // Every name in the cache folder: entries only, never a partial one.
  std::vector<std::string> cacheNames() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code form a missing cache folder yields an empty list instead of an
    // exception. The names are sorted because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(root_ / "cache", ec)) names.push_back(TextOf(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  Fetcher f_;
  std::string first_;
};

// The by-revision row also names the feature branch, yet expects "# v1", so the revision takes
// precedence. Its rel ends in a slash, which must make no difference.
TEST_F(GitFetch, TagBranchRevisionAndRel) {
  struct Case {
    std::string key;
    json::Value options;
    std::string recipe;
  } cases[] = {
      {"by-tag", {{"tag", "v1"}, {"rel", "cookbooks/app"}}, "# v1\n"},
      {"by-branch", {{"branch", "feature"}, {"rel", "cookbooks/app"}}, "# feature\n"},
      {"by-revision", {{"revision", first_}, {"branch", "feature"}, {"rel", "cookbooks/app/"}}, "# v1\n"},
  };
  for (const auto& c : cases) {
    auto dir = fetch(c.key, c.options);
    ASSERT_TRUE(dir) << c.key << ": " << dir.error().message();
    // The entry is named by the cache key alone and holds the contents of rel directly, so
    // recipes/ and metadata.json are at its top.
    EXPECT_EQ(*dir, TextOf(root_ / "cache" / c.key));
    EXPECT_EQ(readFile(PathOf(*dir) / "recipes/default.rb"), c.recipe) << c.key;
    EXPECT_TRUE(fs::exists(PathOf(*dir) / "metadata.json"));
    EXPECT_FALSE(fs::exists(PathOf(*dir) / ".git"));
  }
  // An entry that exists is used as it is: no git run needed.
  fs::remove_all(root_ / "app.git");
  // The repository has just been deleted, so a second clone could not succeed; only the existing
  // entry can answer.
  auto again = fetch("by-tag", {{"tag", "v1"}, {"rel", "cookbooks/app"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(cacheNames(), (std::vector<std::string>{"by-branch", "by-revision", "by-tag"}));
}

// Each row fails at a different point: a rel that leaves the repository, a folder without
// metadata, the repository root when no rel is given, and a tag git doesn't know. The last
// expected text stops at "exit status" because the rest comes from git.
TEST_F(GitFetch, FailuresLeaveNoPartialFolder) {
  struct Case {
    json::Value options;
    std::string err;
  } cases[] = {
      {{{"tag", "v1"}, {"rel", "../other"}}, "cookbook \"app\": refusing git source rel \"../other\": it escapes the repository"},
      {{{"tag", "v1"}, {"rel", "docs"}},
       "cookbook \"app\": no cookbook (metadata.rb or metadata.json) found at \"docs\" in the git repository"},
      {{{"tag", "v1"}}, "cookbook \"app\": no cookbook (metadata.rb or metadata.json) found at \".\" in the git repository"},
      {{{"tag", "no-such-tag"}}, "cookbook \"app\": git checkout no-such-tag: exit status"},
  };
  for (const auto& c : cases) {
    // The key is the same in every round, so a leftover from one failure would show up in the
    // next.
    auto dir = fetch("k", c.options);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message().substr(0, c.err.size()), c.err);
    EXPECT_TRUE(cacheNames().empty()) << c.err;
  }
  // A partial folder of a process that is gone is cleared; the entry then appears whole.
  fs::create_directories(root_ / "cache/k.partial-999999999-stale/junk");
  auto dir = fetch("k", {{"tag", "v1"}, {"rel", "cookbooks/app"}});
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(cacheNames(), std::vector<std::string>{"k"});
}

// Four threads ask for one key at once. Whichever finishes first, all must get a usable directory,
// and a single entry may remain.
TEST_F(GitFetch, ConcurrentFetchesOfOneKey) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them. The initial value is a success with an empty path, which would fail
  // the recipe check if it were left in place.
  std::vector<Result<std::string>> got(4, Result<std::string>(std::string()));
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] { got[i] = fetch("shared", {{"tag", "v1"}, {"rel", "cookbooks/app"}}); });
  }
  // The results, the fixture and the captured references must not be used or destroyed while a
  // thread still runs.
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(readFile(PathOf(*g) / "recipes/default.rb"), "# v1\n");
  }
  EXPECT_EQ(cacheNames(), std::vector<std::string>{"shared"});
}

class ExportBundle : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    writeFile(root_ / "repo/cookbooks/app/metadata.json", R"({"name":"app","version":"1.2.0"})");
    writeFile(root_ / "repo/cookbooks/app/recipes/default.rb", "log 'hi'\n");
    // A space and a non-ASCII letter in the path check that copying, archiving and listing keep
    // names intact.
    writeFile(root_ / "repo/cookbooks/app/files/sub dir/é.txt", "x");
    writeFile(root_ / "repo/cookbooks/base/metadata.json", R"({"name":"base","version":"0.1.0"})");
    // The two entries differ on purpose. For app the dotted identifier 1.2.3 is not the version
    // 1.2.0, so a folder name shows which was used; for base it is empty, so the plain identifier
    // has to serve. Both paths are relative and depend on LockDir.
    lockBytes_ = R"({
  "revision_id": "r1",
  "name": "web:blue",
  "cookbook_locks": {
    "app": {"version": "1.2.0", "identifier": "aaaa", "dotted_decimal_identifier": "1.2.3",
            "source": "cookbooks/app", "cache_key": null, "scm_info": null,
            "source_options": {"path": "cookbooks/app"}},
    "base": {"version": "0.1.0", "identifier": "bbbb", "dotted_decimal_identifier": "",
             "source_options": {"path": "cookbooks/base"}}
  }
}
)";
    writeFile(root_ / "repo/Policyfile.lock.json", lockBytes_);
    auto loaded = LoadPolicyfileLock(TextOf(root_ / "repo/Policyfile.lock.json"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    rev_ = loaded->first;
    // The odd spacing and final newline of the literal must survive loading, since these bytes are
    // later written to the bundle unchanged.
    EXPECT_EQ(loaded->second, lockBytes_);
    f_.CacheRoot = TextOf(root_ / "cache");
    f_.LockDir = TextOf(root_ / "repo");
  }

  std::string lockBytes_;
  PolicyRevision rev_;
  Fetcher f_;
};

// The mask drops the file type and keeps the permission bits, so 0100640 becomes 0640. The
// structure starts zeroed, so a failed stat gives 0 and no expected mode matches.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ExportBundle, LayoutArchiveAndReadBack) {
  fs::path out = root_ / "out/bundle";
  for (int run = 0; run < 2; run++) {  // a second export overwrites the first
    // The trailing slash is deliberate: it must be dropped from Dir, and the archive must land
    // beside the folder as bundle.tar.gz, not inside it.
    auto res = Export(api::Context::Background(), f_, rev_, lockBytes_, TextOf(out) + "/", true);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Dir, TextOf(out));
    EXPECT_EQ(res->Archive, TextOf(out) + ".tar.gz");
    EXPECT_EQ(res->Policy, "web:blue");
  }
  EXPECT_EQ(readFile(out / "Policyfile.lock.json"), lockBytes_);
  // The policy name keeps its colon in the file name and is followed by the revision id, giving
  // web:blue-r1.json.
  EXPECT_EQ(readFile(out / "policies/web:blue-r1.json"), lockBytes_);
  EXPECT_EQ(readFile(out / "client.rb"),
            "# Generated by `zarn policy export`.\nuse_policyfile true\npolicy_name 'web:blue'\npolicy_group 'local'\n");
  EXPECT_EQ(readFile(out / "cookbooks/app-1.2.3/recipes/default.rb"), "log 'hi'\n");
  EXPECT_EQ(readFile(out / "cookbooks/app-1.2.3/files/sub dir/é.txt"), "x");
  // With no dotted identifier the folder takes the identifier, bbbb, and not the version 0.1.0.
  EXPECT_TRUE(fs::exists(out / "cookbooks/base-bbbb/metadata.json"));
  EXPECT_EQ(modeOf(out / "cookbooks"), 0750u);
  EXPECT_EQ(modeOf(out / "cookbooks/app-1.2.3/files"), 0750u);
  EXPECT_EQ(modeOf(out / "client.rb"), 0640u);
  EXPECT_EQ(modeOf(out / "cookbooks/app-1.2.3/metadata.json"), 0640u);

  // The archive lists every folder and file below the bundle under its base name.
  platform::process::Options o;
  // The verbose listing prints modes as well as names, so the permissions stored in the archive
  // can be checked without extracting it.
  auto listed = platform::process::Run({"tar", "-tzvf", TextOf(out) + ".tar.gz"}, o);
  ASSERT_TRUE(listed && listed->exitCode == 0);
  for (std::string name : {"bundle/Policyfile.lock.json", "bundle/client.rb", "bundle/policies/web:blue-r1.json",
                           "bundle/cookbooks/app-1.2.3/files/sub dir/é.txt", "bundle/cookbooks/base-bbbb/"}) {
    EXPECT_NE(listed->out.find(name), std::string::npos) << name << "\n" << listed->out;
  }
  EXPECT_NE(listed->out.find("-rw-r----- "), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("drwxr-x--- "), std::string::npos) << listed->out;
  // The leading space and the newline pin the match to an entry whose whole name is bundle/, so
  // the folders below it don't count.
  EXPECT_EQ(listed->out.find(" bundle/\n"), std::string::npos) << "the bundle folder itself is not an entry";

  std::string temp;
  {
    // The inner block ends the bundle's life before the check that follows it. The extraction
    // folder is the parent of Root, so its path has to be saved while the bundle is still open.
    auto b = OpenBundle(TextOf(out) + ".tar.gz");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(PathOf(b->Root()).filename(), "bundle");
    temp = TextOf(PathOf(b->Root()).parent_path());
    auto cbs = LoadBundleCookbooks(b->Root(), rev_);
    ASSERT_TRUE(cbs) << cbs.error().message();
    ASSERT_EQ(cbs->size(), 2u);
    // The cookbook carries its version, 1.2.0, although its folder in the bundle is named after
    // 1.2.3.
    EXPECT_EQ(cbs->at("app").Version, "1.2.0");
    EXPECT_EQ(cbs->at("app").Files().size(), 3u);
  }
  EXPECT_FALSE(fs::exists(temp)) << "the extracted bundle is removed";

  // A directory is opened in place, so Root is the path that was passed in and not a copy.
  auto dir = OpenBundle(TextOf(out));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Root(), TextOf(out));
}

TEST_F(ExportBundle, Failures) {
  // A path cookbook that has gone away.
  fs::remove_all(root_ / "repo/cookbooks/base");
  auto res = Export(api::Context::Background(), f_, rev_, lockBytes_, TextOf(root_ / "b"), false);
  ASSERT_FALSE(res);
  // Searching backwards from position 0 amounts to a starts-with test; the text after the path
  // comes from the system and is not compared.
  EXPECT_EQ(res.error().message().rfind("cookbook \"base\": path source " + TextOf(root_ / "repo/cookbooks/base") + ": ", 0), 0u)
      << res.error().message();

  // An archive that is not a bundle, and one that is not an archive.
  writeFile(root_ / "x/readme.txt", "hi");
  // This archive is well formed and has a single top folder like a bundle, so the missing lock
  // file is the only thing wrong with it.
  auto tgz = tarball::WriteTreeTarGz(TextOf(root_ / "x"), "x");
  ASSERT_TRUE(tgz);
  writeFile(root_ / "x.tar.gz", *tgz);
  auto b = OpenBundle(TextOf(root_ / "x.tar.gz"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "policyfile: the archive doesn't contain a Policyfile.lock.json — is it a `zarn policy export` bundle?");
  writeFile(root_ / "y.tar.gz", "not gzip");
  b = OpenBundle(TextOf(root_ / "y.tar.gz"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("policyfile: extract " + TextOf(root_ / "y.tar.gz") + ": ", 0), 0u);
}

TEST(ArtifactServer, DownloadsFromSchemeHostAndPort) {
  auto d = platform::fsutil::MkdirTemp("", "zarn-policyfile-test-");
  ASSERT_TRUE(d);
  fs::path root = *d;
  writeFile(root / "src/apt-1.0.0/metadata.json", R"({"name":"apt","version":"1.0.0"})");
  // The archive's top folder is "apt", not the cache key, so the later metadata check shows that
  // this folder is stripped on unpacking.
  auto tgz = tarball::WriteTreeTarGz(TextOf(root / "src/apt-1.0.0"), "apt");
  ASSERT_TRUE(tgz);

  Fetcher f;
  f.CacheRoot = TextOf(root / "cache");
  std::vector<std::string> asked;
  // Replaces the network client: it records what was asked for and streams the archive from
  // memory. The reader lives only during the call, so consume must finish with it before
  // returning, and its status is passed back so unpack errors reach the caller.
  f.Artifacts = [&](const api::Context&, const std::string& base, const std::string& name, const std::string& version,
                    const std::function<Status(platform::io::Reader&)>& consume) -> Status {
    asked.push_back(base + " " + name + " " + version);
    platform::io::StringReader r(*tgz);
    return consume(r);
  };
  CookbookLock lock;
  lock.Version = "1.0.0";
  lock.CacheKey = "apt-1.0.0-site";
  // The address carries a user, a port and a long path. Only https, the host and 8443 may reach
  // the download function, while name and version come from the lock entry.
  lock.SourceOptions = {{"artifactserver", "https://user@site.example:8443/api/v1/cookbooks/apt/versions/1.0.0/download"}};
  auto dir = f.EnsureCookbook(api::Context::Background(), "apt", lock);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(asked, std::vector<std::string>{"https://site.example:8443 apt 1.0.0"});
  EXPECT_TRUE(fs::exists(PathOf(*dir) / "metadata.json"));

  struct Case {
    std::string url, version, err;
  } cases[] = {
      {"https://site.example/x", "", "cookbook \"apt\": artifactserver source has no version"},
      {"site.example/x", "1.0.0", "cookbook \"apt\": invalid artifactserver URL \"site.example/x\""},
      {"https:///x", "1.0.0", "cookbook \"apt\": invalid artifactserver URL \"https:///x\""},
  };
  for (const auto& c : cases) {
    lock.Version = c.version;
    // A key not yet in the cache is needed here, because the entry stored above would be returned
    // before the address is looked at.
    lock.CacheKey = "other";
    lock.SourceOptions = {{"artifactserver", c.url}};
    auto got = f.EnsureCookbook(api::Context::Background(), "apt", lock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // A download that is not an archive fails as an unpack error and leaves nothing behind.
  f.Artifacts = [&](const api::Context&, const std::string&, const std::string&, const std::string&,
                    const std::function<Status(platform::io::Reader&)>& consume) -> Status {
    platform::io::StringReader r("<html>not found</html>");
    return consume(r);
  };
  lock.Version = "2.0.0";
  // Nothing connects to this address, as the replaced download function answers; it is there to
  // show up in the error, cut down to scheme, host and port.
  lock.SourceOptions = {{"artifactserver", "http://127.0.0.1:9/x"}};
  auto got = f.EnsureCookbook(api::Context::Background(), "apt", lock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("cookbook \"apt\": unpack the download from http://127.0.0.1:9: ", 0), 0u)
      << got.error().message();
  EXPECT_FALSE(fs::exists(root / "cache/other"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zarn::cli::policyfile
