/*
 * Exercises upload planning, download planning and verified writing with hand-built cookbooks and
 * in-memory bodies. The two planning tests touch no files, while the writing test works in a
 * scratch directory and checks what is left on disk after success and failure. Its steps build on
 * each other: the file written first is the one later failures must leave intact.
 */
#include "zarn-api/cookbook_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/scratch_dir.h"

namespace zarn::api {
namespace {

namespace fs = std::filesystem;

// Returns nullopt when the file cannot be opened, so an absent file differs from an empty one.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Transfer, UploadPlanTakesEachNeededChecksumOnce) {
  auto cb = MakeLocalCookbook("web", "1.0.0",
                              {{"b.rb", "/d/b", "aa"}, {"a.rb", "/d/a", "aa"}, {"c.rb", "/d/c", "cc"}, {"d.rb", "/d/d", "dd"}});
  EXPECT_EQ(platform::json::Marshal(SandboxRequest(cb)), R"({"checksums":{"aa":null,"cc":null,"dd":null}})");

  auto answer = platform::json::Decode<SandboxAnswer>(
      R"({"sandbox_id":"s1","uri":"ignored","checksums":{"aa":{"needs_upload":true,"url":"u-aa"},"cc":{"needs_upload":false}}})");
  ASSERT_TRUE(answer);
  auto jobs = PlanUploads(cb, *answer);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].File.Path, "a.rb");  // the first file in path order
  EXPECT_EQ(jobs[0].URL, "u-aa");
  answer->Checksums["aa"].NeedsUpload = false;
  EXPECT_TRUE(PlanUploads(cb, *answer).empty());
}

TEST(Transfer, DownloadPlanStaysInsideTheTarget) {
  Cookbook cb;
  // The second path is absolute, yet it must land below the target and not at the root of the
  // disk.
  cb.AllFilesManifest = {{"n", "recipes/default.rb", "default", "aa", "u1"}, {"n", "/abs/x", "default", "bb", "u2"}};
  auto jobs = PlanDownloads(cb, "/tmp/t/web-1.0.0");
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[0].Dest, "/tmp/t/web-1.0.0/recipes/default.rb");
  EXPECT_EQ((*jobs)[1].Dest, "/tmp/t/web-1.0.0/abs/x");

  for (const char* bad : {"../x", "a/../../x", ".."}) {
    Cookbook evil;
    evil.AllFilesManifest = {{"n", "ok.rb", "default", "aa", "u1"}};
    // The bad path sits in a segment while all_files holds a good one, so this shows that segments
    // are checked too and that one bad path fails the whole plan.
    evil.Recipes = {{"n", bad, "default", "bb", "u2"}};
    auto r = PlanDownloads(evil, "/tmp/t/web-1.0.0");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("zarn: unsafe file path in cookbook manifest: \"") + bad + "\"");
  }
}

TEST(Transfer, VerifiedWritesNeverLeavePartialFiles) {
  zarn::testing::ScratchDir scratch("cb-verified");
  fs::path dir = scratch.path();
  std::string dest = (dir / "files/default/a b.txt").string();
  const std::string md5 = "0cc175b9c0f1b6a831c399e269772661";  // "a"

  platform::io::StringReader good("a");
  // The upper-case checksum shows that letter case does not matter, and the missing files/default
  // directories must be created on the way.
  ASSERT_TRUE(WriteVerified(good, dest, "0CC175B9C0F1B6A831C399E269772661"));
  EXPECT_EQ(*readFile(dest), "a");
  struct stat st {};
  ::stat(dest.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(UpToDate(DownloadJob{"", dest, "x", md5}));
  EXPECT_FALSE(UpToDate(DownloadJob{"", dest, "x", "00"}));
  EXPECT_FALSE(UpToDate(DownloadJob{"", dest + ".missing", "x", md5}));

  // a corrupt body leaves the earlier file as it was and no temporary file behind
  platform::io::StringReader bad("b");
  // The body "b" hashes to 92eb..., not to the expected sum of "a", so the write has to stop
  // before the commit.
  auto r = WriteVerified(bad, dest, md5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "zarn: checksum mismatch: got md5 92eb5ffee6ae2fec3ad71c777531578f, manifest lists " + md5);
  EXPECT_EQ(*readFile(dest), "a");
  std::string fresh = (dir / "fresh.txt").string();
  platform::io::StringReader bad2("b");
  EXPECT_FALSE(WriteVerified(bad2, fresh, md5));
  EXPECT_FALSE(fs::exists(fresh));
  // Counts regular files at any depth. Only dest should remain; a leftover temporary file would
  // raise the count to 2.
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) count++;
  }
  EXPECT_EQ(count, 1u);

  // a parent that is a file cannot hold the download
  std::string blocked = dest + "/under-a-file";
  platform::io::StringReader any("a");
  // The empty checksum rules out a mismatch as the cause, so the failure must come from creating
  // the directory. Only the start of the message is compared, because the rest comes from the
  // underlying error.
  auto b = WriteVerified(any, blocked, "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("zarn: create dirs: ", 0), 0u) << b.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn::api
