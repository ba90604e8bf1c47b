/*
 * Exercises packing, unpacking and lookup against real directory trees built in scratch space. The
 * round trip loads a cookbook, packs it twice, has the system tar list the result where there is
 * one, then extracts it and compares the contents file by file. The other tests feed
 * ExtractArchive badly shaped archives and run Locate over several path lists. Error texts are
 * compared in full.
 */
#include "cli/cookbook/packaging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "platform/process/process.h"
#include "testing/scratch_dir.h"

namespace zarn::cli::cookbook {
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  explicit Tree(const std::string& name) : dir_(name), root_(dir_.path()) {}
  void write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / platform::fsutil::PathOf(rel);
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\n" as one byte on Windows too, which the size and content comparisons
    // rely on.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string str(const std::string& rel = "") const { return dir_.str(rel); }

 private:
  // Must stay declared before root_, because members are initialized in declaration order and
  // root_ is taken from dir_.path().
  zarn::testing::ScratchDir dir_;
  fs::path root_;
};

// Returns the error text in place of the contents, so a failed read shows its cause in the
// comparison output instead of dereferencing an empty result.
std::string slurp(const std::string& p) {
  auto data = platform::fsutil::ReadFile(p);
  return data ? *data : "(unreadable: " + data.error().message() + ")";
}

TEST(Packaging, ArchiveRoundTrip) {
  Tree t("pk-archive");
  t.write("réglages/web/metadata.json", R"({"name":"web","version":"1.0.0"})");
  t.write("réglages/web/README.md", "readme");
  t.write("réglages/web/recipes/default.rb", "package 'nginx'\n");
  t.write("réglages/web/files/default/deep/nested/file with space ü.conf", "conf");
  t.write("réglages/web/files/default/empty", "");
  // This pattern drops recipes/old.rb.bak, which is why it is missing from the expected entries,
  // while huloignore itself is packed.
  t.write("réglages/web/huloignore", "*.bak\n");
  t.write("réglages/web/recipes/old.rb.bak", "gone");
  t.write("réglages/web/recipes/δ.rb", "log 'delta'\n");
  t.write("réglages/web/files/日本/日本.txt", "nihon");
  auto cb = LocalCookbookFromDir(t.str("réglages/web"));
  ASSERT_TRUE(cb) << cb.error().message();

  std::map<std::string, std::string> overrides = {{"metadata.json", "{\"compiled\":true}\n"}};
  auto a = BuildArchive(*cb, overrides);
  auto b = BuildArchive(*cb, overrides);
  ASSERT_TRUE(a) << a.error().message();
  // Packing the same input twice must give identical bytes, so nothing that varies between runs,
  // such as the current time, may get into the archive.
  EXPECT_EQ(a->Bytes, b->Bytes);
  EXPECT_EQ(a->FileName, "web.tgz");
  // The order is by bytes, not by language: capital R sorts before every lowercase letter, and the
  // UTF-8 bytes of 日 and δ come after ASCII, so recipes/δ.rb follows recipes/default.rb.
  EXPECT_EQ(a->Entries, (std::vector<std::string>{"web/README.md", "web/files/default/deep/nested/file with space ü.conf",
                                                  "web/files/default/empty", "web/files/日本/日本.txt",
                                                  "web/huloignore", "web/metadata.json", "web/recipes/default.rb",
                                                  "web/recipes/δ.rb"}));

  std::string path = t.str("web.tgz");
  std::ofstream(platform::fsutil::PathOf(path), std::ios::binary) << a->Bytes;
  platform::process::Options opts;
  // The listing prints times in the local zone and names according to the locale; pinning both
  // makes the epoch show as 1970-01-01 00:00.
  opts.extraEnv = {{"TZ", "UTC"}, {"LC_ALL", "C.UTF-8"}};
  // Read back by another implementation where there is one: Wine has no tar (Windows 10 and
  // later, and every POSIX system we build on, do).
  auto out = platform::process::Run({"tar", "-tzvf", path}, opts);
  // A failed run is excused only when no tar can be found; with tar present, it has to succeed.
  if (out || platform::process::LookPath("tar")) {
    ASSERT_TRUE(out);
    ASSERT_EQ(out->exitCode, 0) << out->err;
    // The size proves that the override was packed: {"compiled":true} is 17 bytes and the newline
    // makes 18. Owner 0/0, the plain mode and the epoch time show that no attributes of the disk
    // file leak in.
    EXPECT_NE(out->out.find("-rw-r--r-- 0/0              18 1970-01-01 00:00 web/metadata.json\n"), std::string::npos)
        << out->out;
    EXPECT_NE(out->out.find("-rw-r--r-- 0/0               0 1970-01-01 00:00 web/files/default/empty\n"), std::string::npos);
  }

  Tree dest("pk-extract");
  fs::create_directories(platform::fsutil::PathOf(dest.str("sortie é")));
  platform::io::StringReader r(a->Bytes);
  auto dir = ExtractArchive(r, dest.str("sortie é"));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(platform::fsutil::PathOf(*dir), platform::fsutil::PathOf(dest.str("sortie é/web")));  // as paths: separators differ
  EXPECT_EQ(slurp(dest.str("sortie é/web/metadata.json")), "{\"compiled\":true}\n");
  for (const auto& f : cb->Files()) {
    // The override replaced this file, so its extracted contents differ from the disk copy by
    // design; they were checked above.
    if (f.Path == "metadata.json") continue;
    EXPECT_EQ(slurp(dest.str("sortie é/web/" + f.Path)), slurp(f.DiskPath)) << f.Path;
  }
}

TEST(Packaging, ExtractArchiveWantsOneFolder) {
  Tree t("pk-shape");
  // The empty prefix leaves out the usual cookbook folder, so the entry paths alone decide what
  // ends up at the top level.
  auto archive = [](std::vector<tarball::WriteEntry> entries) {
    return *tarball::WriteTarGz(entries, "", "x.tgz");
  };
  // The second case has the right count but the wrong kind: its single entry is a file, so the
  // message reports 1 and extraction still fails.
  const std::pair<std::vector<tarball::WriteEntry>, size_t> cases[] = {
      {{{"a/x", "", "1", true}, {"b/y", "", "2", true}}, 2},
      {{{"only-a-file", "", "1", true}}, 1},
  };
  int n = 0;
  for (const auto& [entries, count] : cases) {
    // Each case gets its own directory, since leftovers from the previous one would be counted as
    // top-level entries.
    std::string dest = t.str("d" + std::to_string(n++));
    fs::create_directories(platform::fsutil::PathOf(dest));
    platform::io::StringReader r(archive(entries));
    auto dir = ExtractArchive(r, dest);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "the cookbook archive has " + std::to_string(count) +
                                         " top-level entries, but a cookbook archive holds exactly one directory");
  }
}

TEST(Packaging, LocateAndLoad) {
  Tree t("pk-locate");
  t.write("repo/nginx/metadata.rb", "name 'nginx'\nversion '1.0.0'\n");
  // Folder name and metadata name differ on purpose. Searching for apache succeeds when the path
  // is the folder itself, but not from its parent, where only a subfolder called apache would
  // match.
  t.write("other/site/metadata.json", R"({"name":"apache"})");
  t.write("plain/recipes/default.rb", "");
  t.write("computed/metadata.rb", "name 'computed'\nversion File.read('V')\n");
  t.write("computed/V", "1.0.0");

  const std::string kSep(1, platform::fsutil::kListSeparator);  // drive letters hold colons
  struct Case {
    std::string name, path, want;
  };
  // An empty want means the lookup must fail. The second case also shows that a base that doesn't
  // exist is passed over rather than ending the search.
  const Case cases[] = {
      {"nginx", t.str("repo"), t.str("repo/nginx")},
      {"nginx", t.str("missing") + kSep + t.str("repo"), t.str("repo/nginx")},
      {"nginx", t.str("repo/nginx"), t.str("repo/nginx")},  // the base itself, by folder name
      {"apache", t.str("other/site"), t.str("other/site")},  // the base itself, by metadata name
      {"apache", t.str("other"), ""},
      {"plain", t.str(), ""},  // no metadata file
  };
  for (const auto& c : cases) {
    auto got = Locate(c.name, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name << " in " << c.path;
      EXPECT_EQ(got.error().message(),
                "cookbook \"" + c.name + "\" not found in cookbook path " + platform::errors::Quote(c.path));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(platform::fsutil::PathOf(*got).lexically_normal(), platform::fsutil::PathOf(c.want).lexically_normal());
    }
  }
  // The working directory belongs to the whole process, so it is restored before the assertions; a
  // failing ASSERT returns at once and would leave later tests in the wrong place.
  auto cwd = fs::current_path();
  fs::current_path(platform::fsutil::PathOf(t.str("repo")));
  auto here = Locate("nginx", "");
  auto none = Locate("zzz", "");
  fs::current_path(cwd);
  ASSERT_TRUE(here);
  // An empty path searches ".", so the result stays relative to the working directory instead of
  // becoming absolute.
  EXPECT_EQ(fs::path(*here).lexically_normal(), fs::path("./nginx").lexically_normal());
  EXPECT_EQ(none.error().message(), "cookbook \"zzz\" not found in current directory or ./zzz");

  auto loaded = Load(t.str("computed"), false);
  ASSERT_FALSE(loaded);
  // The advice wraps the parser's own error, so the path and line number of the computed version
  // still reach the user.
  EXPECT_EQ(loaded.error().message(),
            "we can't tell which version the cookbook in " + t.str("computed") +
                " is: its metadata.rb works the version out in Ruby, which zarn doesn't run. Write the version as a "
                "plain string (version '1.2.3'), or add a metadata.json next to it, and try again (zarn: parse " +
                t.str("computed") +
                "/metadata.rb: line 2: version is not a string literal, so it can't be read without running Ruby)");
}

}  // namespace
}  // namespace zarn::cli::cookbook
