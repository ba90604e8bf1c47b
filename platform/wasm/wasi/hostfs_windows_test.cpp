// The Windows host operations behind the WASI mounts refuse every name that Windows would
// take somewhere other than beneath the mount, and every junction pointing out.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/fsutil/fsutil.h"
#include "platform/wasm/wasi/hostfs.h"
#include "platform/win/escaping_names_test.h"
#include "platform/win/win.h"

namespace zarn::platform::wasm::wasi::hostfs {
namespace {

namespace fs = std::filesystem;
using platform::fsutil::PathOf;
using platform::fsutil::TextOf;

// Each test gets a temporary folder holding mount, opened as root_, and beside it outside, whose
// single file shows whether anything got out. Names passed to hostfs with root_ are relative to
// mount.
class HostfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *platform::fsutil::MkdirTemp("", "zarn-hostfs-");
    fs::create_directories(PathOf(dir_) / "mount" / "sub");
    fs::create_directories(PathOf(dir_) / "outside");
    std::ofstream(PathOf(dir_) / "outside" / "secret") << "outside";
    std::ofstream(PathOf(dir_) / "mount" / "sub" / "file") << "inside";
    root_ = OpenDir(dir_ + "\\mount");
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    if (root_ >= 0) Close(root_);
    std::error_code ec;
    fs::remove(PathOf(dir_) / "mount" / "out", ec);  // the junction, not what it points at
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  int root_ = -1;
};

TEST_F(HostfsTest, EveryNameThatLeavesTheMountIsRefused) {
  // The shared table, and the secret outside by its full name.
  std::vector<std::string> names = platform::win::EscapingNames();
  names.push_back(dir_ + "\\outside\\secret");
  for (const auto& name : names) {
    Stat st;
    // A name may exist or not, so looking it up, opening it, creating it and using it as a rename
    // target are tried separately.
    EXPECT_NE(StatAt(root_, name, st), 0) << name;
    int fd = OpenAt(root_, name, kRead);
    EXPECT_LT(fd, 0) << name;
    if (fd >= 0) Close(fd);
    // The creating open matters on its own: a name that does not exist yet passes the read test
    // above merely by being absent.
    fd = OpenAt(root_, name, kWrite | kCreate);
    EXPECT_LT(fd, 0) << name;
    if (fd >= 0) Close(fd);
    EXPECT_NE(MkdirAt(root_, name), 0) << name;
    EXPECT_NE(RenameAt(root_, "sub/file", root_, name), 0) << name;
  }
  // Nothing was written outside, and the file inside is where it was.
  EXPECT_FALSE(fs::exists(fs::path("C:\\x")));
  // The one entry is secret; a second would be something written through the mount.
  EXPECT_EQ(std::distance(fs::directory_iterator(PathOf(dir_) / "outside"), fs::directory_iterator()), 1);
  Stat st;
  // The failed renames must leave the source in place, with the 6 bytes of "inside".
  ASSERT_EQ(StatAt(root_, "sub/file", st), 0);
  EXPECT_EQ(st.type, Type::Regular);
  EXPECT_EQ(st.size, 6u);
  EXPECT_EQ(platform::fsutil::ReadFile(dir_ + "\\mount\\sub\\file").value_or(""), "inside");
}

TEST_F(HostfsTest, AJunctionPointingOutIsRefused) {
  auto made = platform::win::MakeJunction(dir_ + "\\mount\\out", dir_ + "\\outside");
  // A file system without junctions skips the test; any other failure to make one fails it.
  if (!made && platform::errors::Is(made.error(), platform::win::ErrNotSupported)) {
    GTEST_SKIP() << "this file system plants no junctions (Wine): " << made.error().message();
  }
  ASSERT_TRUE(made) << made.error().message();
  // Covers the junction as the last component, as a folder on the way to an existing file, and on
  // the way to a name that would be created.
  for (std::string name : {"out", "out/secret", "out/new"}) {
    Stat st;
    EXPECT_NE(StatAt(root_, name, st), 0) << name;
    EXPECT_EQ(errno, ELOOP) << name;  // as a symbolic link under O_NOFOLLOW reads
    EXPECT_LT(OpenAt(root_, name, kWrite | kCreate), 0) << name;
    EXPECT_NE(MkdirAt(root_, name + "/x"), 0) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(PathOf(dir_) / "outside"), fs::directory_iterator()), 1);
}

TEST_F(HostfsTest, FilesBeneathTheMountWorkLikePosix) {
  int fd = OpenAt(root_, "sub/new", kWrite | kCreate | kExcl);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(Write(fd, "hello world", 11), 11);
  // Replaces the w at offset 6, giving "hello World".
  EXPECT_EQ(PWrite(fd, "W", 1, 6), 1);
  EXPECT_EQ(Seek(fd, 0, 1), 11);  // a positioned write leaves the offset alone
  // Leaves "hello", which the reads below rely on.
  ASSERT_EQ(Truncate(fd, 5), 0);
  Close(fd);
  // The name now exists, so kExcl must fail where kCreate alone would open it.
  EXPECT_LT(OpenAt(root_, "sub/new", kWrite | kCreate | kExcl), 0);
  EXPECT_EQ(errno, EEXIST);

  fd = OpenAt(root_, "sub/new", kRead);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // Asks for 16 bytes from offset 1 of a 5-byte file and gets the 4 that remain.
  EXPECT_EQ(PRead(fd, buf, sizeof buf, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  Close(fd);

  ASSERT_EQ(MkdirAt(root_, "sub/dir"), 0);
  ASSERT_EQ(RenameAt(root_, "sub/new", root_, "sub/dir/moved"), 0);
  int dfd = OpenAt(root_, "sub/dir", kRead | kDirectory);
  ASSERT_GE(dfd, 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(ReadDir(dfd, entries), 0);
  Close(dfd);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "moved"}));
  // The folder still holds moved, so it must be refused until that file is deleted.
  EXPECT_NE(UnlinkAt(root_, "sub/dir", true), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(UnlinkAt(root_, "sub/dir/moved", false), 0);
  ASSERT_EQ(UnlinkAt(root_, "sub/dir", true), 0);
  Stat st;
  EXPECT_NE(StatAt(root_, "sub/dir", st), 0);
  EXPECT_EQ(errno, ENOENT);
}

// Names are UTF-8 on our side and UTF-16 on disk: a name outside ASCII, in the mount's own
// folder or beneath it, is the same name both ways.
TEST_F(HostfsTest, NamesOutsideAsciiAreTheSameOnDisk) {
  const std::string folder = dir_ + "\\réglages";
  ASSERT_TRUE(platform::fsutil::MkdirAll(folder + "\\δ", 0700));
  ASSERT_TRUE(platform::fsutil::WriteFileAtomic(folder + "\\日本.txt", "from the host", 0600));
  int root = OpenDir(folder);
  ASSERT_GE(root, 0) << errno;

  // The host wrote this file, so this direction checks that a UTF-8 name given to hostfs finds it.
  int fd = OpenAt(root, "日本.txt", kRead);
  ASSERT_GE(fd, 0) << errno;
  char buf[32] = {};
  EXPECT_EQ(Read(fd, buf, sizeof buf), 13);
  EXPECT_EQ(std::string(buf, 13), "from the host");
  Close(fd);

  // The other direction: a file created through hostfs is then looked for with ReadDir and with
  // the host's own listing.
  fd = OpenAt(root, "δ/été.rb", kWrite | kCreate | kExcl);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(Write(fd, "guest", 5), 5);
  Close(fd);
  std::vector<DirEntry> entries;
  int dfd = OpenAt(root, "δ", kRead | kDirectory);
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(ReadDir(dfd, entries), 0);
  Close(dfd);
  Close(root);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "été.rb"), names.end());

  std::vector<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(PathOf(folder) / PathOf("δ"))) onDisk.push_back(TextOf(e.path().filename()));
  // The folder was empty, so any second or differently spelled entry would show the name was
  // changed on the way.
  EXPECT_EQ(onDisk, (std::vector<std::string>{"été.rb"}));
  EXPECT_EQ(platform::fsutil::ReadFile(folder + "\\δ\\été.rb").value_or(""), "guest");
}

}  // namespace
}  // namespace zarn::platform::wasm::wasi::hostfs
