/*
 * Tests the pattern matcher, the directory walk, the choice of name and version, and the helpers
 * for server records. Tests that touch the disk build a small tree in a scratch directory and load
 * it through the public function, so metadata, ignore rules and checksums are exercised together.
 * The record tests work on values in memory and on JSON text. Error messages are compared in full,
 * so a change of wording shows up here.
 */
#include "cli/cookbook/local.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zarn-api/cookbook_records.h"
#include "cli/rubylit/rubylit.h"
#include "testing/child.h"
#include "testing/scratch_dir.h"

namespace zarn::cli::cookbook {
namespace {

using namespace api;  // the server records

namespace fs = std::filesystem;
using platform::errors::Is;

// A file tree in a scratch directory, for tests that need real paths on disk.
class TempTree {
 public:
  explicit TempTree(const std::string& name) : dir_(name), root_(dir_.path()) {}
  void write(const std::string& rel, const std::string& text) {
    // Parents are created on demand, so a test can name a deep file at once.
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the test reads it. Binary mode keeps the bytes exact for the checksums.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  const fs::path& path() const { return root_; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from this one's path.
  zarn::testing::ScratchDir dir_;
  fs::path root_;
};

// Keeps the order of the list, so comparing the result checks the sorting as well.
std::vector<std::string> paths(const LocalCookbook& cb) {
  std::vector<std::string> out;
  for (const auto& f : cb.Files()) out.push_back(f.Path);
  return out;
}

TEST(Huloignore, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.swp", "a/b/c.swp", true},      // `*` crosses `/`
      {"*.swp", ".x.swp", false},        // leading dot needs a dotted pattern
      {".*.swp", ".x.swp", true},
      {"\\.*.swp", ".x.swp", true},
      {"?", "/", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[c-a]", "b", false},             // reversed range: only its ends
      {"[c-a]", "a", true},
      {"[]", "a", false},
      {"[!]", "a", true},
      {"[ab", "a", false},               // unclosed set
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a**b", "axyb", true},
      {"a*\\", "abc", true},             // stars and a lone backslash take the rest
      {"é?", "éü", true},                 // code points, not bytes
      {"*.RB", "x.rb", false},
      {"a*b*c", "aXbYbZc", true},        // backtracking
      {"a*b*c", "aXbYbZ", false},
      {"vendor/*", "vendor/x/y", true},
  };
  // The failing pair is printed because one line serves the whole table.
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;

  // The text has an indented comment, a blank line, trailing spaces and a carriage return; none
  // may reach the patterns, while the backslash in `sub\*` must survive.
  auto ig = Huloignore::Parse("  # comment\n\nvendor/*\n*.tmp  \r\nsub\\*\n");
  EXPECT_EQ(ig.Patterns(), (std::vector<std::string>{"vendor/*", "*.tmp", "sub\\*"}));
  EXPECT_FALSE(ig.Ignores(""));
  EXPECT_FALSE(ig.Ignores("."));
  EXPECT_TRUE(ig.Prunes("vendor"));
  EXPECT_FALSE(ig.Prunes("sub"));  // the star is escaped
  EXPECT_TRUE(Huloignore::Parse("*").Prunes("any"));
}

// One tree holds a case for each skip rule, and the exact list of survivors is compared. A second
// load without ignore rules separates what those rules hide from what the walk itself leaves out.
TEST(LocalCookbook, WalksTreeWithIgnoreRules) {
  TempTree parent("cb-walk");
  TempTree outside("cb-walk-outside");
  outside.write("secret", "s");
  parent.write("huloignore", "*.swp\nvendor/*\n.*.swp\n");  // found in a parent directory
  std::string dir = parent.str("web");
  fs::create_directories(dir);
  // Paths are relative to `web`, the cookbook; the tree's root is just the parent that holds the
  // rules.
  auto w = [&](const std::string& rel, const std::string& text) { parent.write("web/" + rel, text); };
  w("metadata.rb", "name 'web'\nversion '1.0'\n");
  w("recipes/default.rb", "x");
  // Caught by `*.swp`, since the dot is not at the start of the whole path.
  w("recipes/.x.swp", "");
  w("recipes/y.swp", "");
  w(".git/HEAD", "ref");
  // Kept, unlike the `.git` above, because it is not at the top level.
  w("sub/.git/HEAD", "ref");
  w(".rubocop.yml", "");
  w("vendor/lib/a.rb", "");
  w(".uploaded-cookbook-version.json", "{}");
  w("files/default/with space é.txt", "");
  w("README.md", "readme");
  // Of the three links, the first leaves the cookbook and the last names a directory, so only
  // `readme-link` is listed.
  fs::create_symlink(outside.str("secret"), dir + "/leak");
  fs::create_symlink("README.md", dir + "/readme-link");
  fs::create_symlink("recipes", dir + "/dir-link");
  ::mkfifo((dir + "/fifo").c_str(), 0600);

  auto cb = LocalCookbookFromDir(dir);
  ASSERT_TRUE(cb) << cb.error().message();
  // The order is by byte value: the dot comes first, then capitals, then lower case.
  EXPECT_EQ(paths(*cb), (std::vector<std::string>{".rubocop.yml", "README.md", "files/default/with space é.txt",
                                                   "metadata.rb", "readme-link", "recipes/default.rb", "sub/.git/HEAD"}));
  EXPECT_EQ(cb->Name, "web");
  // The file says `1.0`; versions from metadata.rb are normalised to three parts.
  EXPECT_EQ(cb->Version, "1.0.0");
  EXPECT_FALSE(cb->NameFromDirectory());
  EXPECT_EQ(cb->Files()[1].Checksum, "3905d7917f2b3429490b01cfb60d8f5b");
  EXPECT_EQ(cb->Files()[2].Checksum, "d41d8cd98f00b204e9800998ecf8427e");  // empty file
  EXPECT_EQ(cb->Files()[1].DiskPath, dir + "/README.md");

  auto all = LocalCookbookFromDir(dir, "", LocalCookbookOptions{.SkipHuloignore = true});
  ASSERT_TRUE(all);
  // The seven paths above plus `recipes/.x.swp`, `recipes/y.swp` and `vendor/lib/a.rb` make ten.
  // The top-level `.git`, the upload marker, two of the links and the fifo stay out, as no ignore
  // rule decides those.
  EXPECT_EQ(all->Files().size(), 10u);  // .swp files and vendor/ come back
}

// Covers where the name and version come from and which disagreements are errors: no metadata at
// all, a computed version, a version that contradicts the metadata, a directory without files and
// a file that cannot be read.
TEST(LocalCookbook, NamesVersionsAndErrors) {
  TempTree t("cb-misc");
  t.write("plain/recipes/default.rb", "x");
  // The trailing slash must not lead to an empty name.
  auto cb = LocalCookbookFromDir(t.str("plain") + "/");
  ASSERT_TRUE(cb) << cb.error().message();
  EXPECT_EQ(cb->Name, "plain");
  EXPECT_TRUE(cb->NameFromDirectory());
  EXPECT_EQ(cb->Version, "0.0.0");
  EXPECT_EQ(cb->Metadata.Name, "plain");

  // `File.read` is not a literal, so the load fails with an error callers can recognise; once a
  // version is supplied, the same directory loads.
  t.write("computed/metadata.rb", "name 'computed'\nversion File.read('VERSION')\n");
  auto soft = LocalCookbookFromDir(t.str("computed"));
  ASSERT_FALSE(soft);
  EXPECT_TRUE(Is(soft.error(), rubylit::errVersionNotLiteral));
  auto known = LocalCookbookFromDir(t.str("computed"), "3.1.0");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->Name, "computed");
  EXPECT_EQ(known->Metadata.Version, "3.1.0");

  t.write("pinned/metadata.json", R"({"name":"pinned","version":"1.0.0"})");
  auto mismatch = LocalCookbookFromDir(t.str("pinned"), "2.0.0");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "zarn: version \"2.0.0\" does not match metadata version \"1.0.0\" in " + t.str("pinned"));

  // The only entry is a top-level dot directory, so the walk succeeds with nothing collected.
  fs::create_directories(t.path() / "empty/.git");
  auto empty = LocalCookbookFromDir(t.str("empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "zarn: no files found in " + t.str("empty"));

  // Root reads any file, so the walk runs as an unprivileged user in a child.
  t.write("unreadable/metadata.json", R"({"name":"u"})");
  t.write("unreadable/secret", "x");
  // Opens the tree to other users, so the child gets as far as the one file it cannot open.
  fs::permissions(t.path(), fs::perms(0755));
  fs::permissions(t.path() / "unreadable/secret", fs::perms::none);
  auto msg = zarn::testing::InChild(
      [&] {
        auto r = LocalCookbookFromDir(t.str("unreadable"));
        // The child's outcome travels back as text, so success needs a text of its own to show up
        // in the comparison.
        return r ? std::string("no error") : r.error().message();
      },
      {.unprivileged = true});
  ASSERT_TRUE(msg) << "could not drop privileges";
  EXPECT_EQ(*msg, "zarn: read cookbook dir: open " + t.str("unreadable/secret") + ": permission denied");
}

// Pins identifiers and checksum forms to fixed values, so a change in how they are computed for
// the same content is noticed.
TEST(LocalCookbook, IdentifiersAndChecksums) {
  TempTree t("cb-id");
  t.write("b.txt", "a");
  t.write("a.txt", "a");
  auto cb = LocalCookbookFromDir(t.str());
  ASSERT_TRUE(cb);
  // two files with the same bytes still give two lines, each with its own path
  auto [id, dotted] = cb->Identifiers();
  EXPECT_EQ(id, "c8627ba373d515c7eb4861c19302befa272ca598");
  EXPECT_EQ(dotted, "56403278504908053.56272216475669250.209981608338840");

  // Upper-case hex is accepted; its 32 digits are 16 bytes, which take 24 base64 characters.
  EXPECT_EQ(*ChecksumBase64("0CC175B9C0F1B6A831C399E269772661"), "DMF1ucDxtqgxw5niaXcmYQ==");
  EXPECT_EQ(ChecksumBase64("zz").error().message(), "checksum \"zz\": encoding/hex: invalid byte: U+007A 'z'");
  // Valid hex, but only two bytes long instead of the sixteen of an MD5 digest.
  EXPECT_EQ(ChecksumBase64("abcd").error().message(), "checksum \"abcd\" is not an MD5 digest");
}

TEST(Records, ManifestNamesAndUploadDocument) {
  // Columns are path, manifest name and specificity. Middle directories drop out of the name, and
  // for files and templates the second part becomes the specificity; `templates/a.erb` has none
  // and gets `root_default`.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"README.md", "root_files/README.md", "default"},
      {"recipes/default.rb", "recipes/default.rb", "default"},
      {"attributes/sub/x.rb", "attributes/x.rb", "default"},
      {"templates/a.erb", "templates/a.erb", "root_default"},
      {"templates/default/a.erb", "templates/a.erb", "default"},
      {"files/ubuntu/x/y.conf", "files/y.conf", "ubuntu"},
  };
  for (auto [path, name, specificity] : names) {
    EXPECT_EQ(ManifestFileName(path), std::make_pair(std::string(name), std::string(specificity))) << path;
  }

  // The files are passed out of order on purpose: the expected document lists README.md first.
  auto cb = MakeLocalCookbook("web", "1.0.0", {{"recipes/default.rb", "/x/r", "aa"}, {"README.md", "/x/m", "bb"}});
  cb.Metadata.Description = "d";
  auto doc = UploadManifest(cb);
  ASSERT_TRUE(doc);
  EXPECT_EQ(platform::json::Marshal(*doc),
            R"({"cookbook_name":"web","name":"web-1.0.0","version":"1.0.0","metadata":{"name":"web","version":"1.0.0","description":"d"},)"
            R"("all_files":[{"name":"root_files/README.md","path":"README.md","checksum":"bb","specificity":"default"},)"
            R"({"name":"recipes/default.rb","path":"recipes/default.rb","checksum":"aa","specificity":"default"}],"hulo_type":"cookbook_version"})");
  // An identifier turns the same cookbook into an artifact: the name loses its version suffix and
  // the type changes.
  cb.Identifier = "abc";
  doc = UploadManifest(cb);
  EXPECT_EQ((*doc)["name"], "web");
  EXPECT_EQ((*doc)["identifier"], "abc");
  EXPECT_EQ((*doc)["hulo_type"], "cookbook_artifact_version");

  // Mismatches pile up without being undone, so the messages also show the order of the checks: a
  // missing version comes before the name, and the name before the version.
  cb.Metadata.Version = "2.0.0";
  EXPECT_EQ(UploadManifest(cb).error().message(),
            "zarn: cookbook version \"1.0.0\" does not match metadata version \"2.0.0\"");
  cb.Metadata.Name = "other";
  EXPECT_EQ(UploadManifest(cb).error().message(), "zarn: cookbook name \"web\" does not match metadata name \"other\"");
  cb.Version = "";
  EXPECT_EQ(UploadManifest(cb).error().message(), "zarn: cookbook \"web\" has no version");
}

TEST(Records, ServerAnswers) {
  auto cb = platform::json::Decode<Cookbook>(R"({
    "cookbook_name":"web","name":"web-1.0.0","version":"1.0.0",
    "all_files":[{"name":"recipes/default.rb","path":"recipes/default.rb","checksum":"aa","url":"u1"}],
    "recipes":[{"name":"default.rb","path":"recipes/default.rb","checksum":"zz"}],
    "templates":[{"name":"a.erb","path":"templates/a.erb","checksum":"bb"}]})");
  ASSERT_TRUE(cb);
  // `recipes/default.rb` is listed twice with different checksums; the `all_files` entry wins and
  // the path appears once.
  auto all = cb->AllFiles();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Checksum, "aa");
  EXPECT_EQ(all[1].Path, "templates/a.erb");
  EXPECT_TRUE(cb->Metadata.empty());
  EXPECT_EQ(platform::json::ToJSON(*cb).contains("metadata"), false);

  // Versions compare by number, so 1.10.0 beats 1.2.0, while `1.2` equals `1.2.0`. Keeping three
  // drops 0.9.0.
  CookbookListEntry e{"u", {{"1.2.0", "a"}, {"1.10.0", "b"}, {"1.2", "c"}, {"0.9.0", "d"}}};
  KeepNewest(e, 3);
  ASSERT_EQ(e.Versions.size(), 3u);
  EXPECT_EQ(e.Versions[0].Version, "1.10.0");
  EXPECT_EQ(e.Versions[1].URL, "a");  // equal versions keep the server's order
  EXPECT_EQ(e.Versions[2].URL, "c");

  // The first star opens the result, the second the optional number. Empty text gives the default
  // passed in, `all` gives no number, and `0` stays a real zero.
  EXPECT_EQ(**ParseNumVersions("", 1), 1u);
  EXPECT_FALSE(ParseNumVersions("", std::nullopt)->has_value());
  EXPECT_FALSE(ParseNumVersions("all", 1)->has_value());
  EXPECT_EQ(**ParseNumVersions("0", 1), 0u);
  for (const char* bad : {"+1", "-1", "x", "1.0"}) {
    EXPECT_EQ(ParseNumVersions(bad, 1).error().message(),
              "zarn: invalid num_versions \"" + std::string(bad) + "\": want \"all\" or a non-negative integer");
  }
  CookbookArtifactListEntry a{"u", {{"abc", "x"}}};
  EXPECT_TRUE(a.Has("abc"));
  EXPECT_FALSE(a.Has("abd"));
}

}  // namespace
}  // namespace zarn::cli::cookbook
