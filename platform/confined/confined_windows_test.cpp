// The confined root on Windows refuses every name that would leave it or that Windows reads as
// something else, and every junction pointing out; ordinary names work beneath it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/confined/confined.h"
#include "platform/fsutil/fsutil.h"
#include "platform/win/escaping_names_test.h"
#include "platform/win/win.h"

namespace zarn::platform::confined {
namespace {

namespace fs = std::filesystem;
using zarn::platform::fsutil::PathOf;

// Lays out a root and a sibling directory called outside, each holding a file with known text, so
// a write that leaves the root or truncates a file shows up as changed content or an extra entry.
class WindowsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *platform::fsutil::MkdirTemp("", "zarn-root-");
    fs::create_directories(PathOf(dir) / "root" / "sub");
    fs::create_directories(PathOf(dir) / "outside");
    std::ofstream(PathOf(dir) / "root" / "sub" / "file") << "inside";
    std::ofstream(PathOf(dir) / "outside" / "secret") << "outside";
  }
  void TearDown() override {
    // Error codes are used instead of exceptions, so a missing junction does not stop the rest of
    // the cleanup.
    std::error_code ec;
    fs::remove(PathOf(dir) / "root" / "out", ec);  // a junction, not what it points at
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

TEST_F(WindowsRoot, RefusesAJunctionPointingOut) {
  auto made = platform::win::MakeJunction(dir + "\\root\\out", dir + "\\outside");
  // Only a lack of junction support skips the test; any other failure to create one fails it
  // below.
  if (!made && platform::errors::Is(made.error(), platform::win::ErrNotSupported)) {
    GTEST_SKIP() << "this file system plants no junctions (Wine): " << made.error().message();
  }
  ASSERT_TRUE(made) << made.error().message();
  auto root = OpenRoot(dir + "\\root");
  ASSERT_TRUE(root) << root.error().message();
  // The junction is the direct parent in the first name and a higher ancestor in the second, so
  // both the last and an earlier step of the walk meet it.
  for (std::string name : {"out/x", "out/deeper/x"}) {
    EXPECT_FALSE((*root)->Create(name, 0644)) << name;
    EXPECT_FALSE((*root)->MkdirAll(name, 0755)) << name;
  }
  EXPECT_EQ(platform::fsutil::ReadFile(dir + "\\outside\\secret").value_or(""), "outside");
  // One entry means that only secret is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(PathOf(dir) / "outside"), fs::directory_iterator()), 1);
}

TEST_F(WindowsRoot, RefusesEveryNameThatLeavesAndWritesBeneath) {
  auto root = OpenRoot(dir + "\\root");
  ASSERT_TRUE(root) << root.error().message();

  for (const auto& name : platform::win::EscapingNames()) {
    EXPECT_FALSE((*root)->Create(name, 0644)) << name;
    EXPECT_FALSE((*root)->MkdirAll(name, 0755)) << name;
  }
  // Nothing was written or truncated, outside or inside.
  EXPECT_EQ(platform::fsutil::ReadFile(dir + "\\outside\\secret").value_or(""), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(PathOf(dir) / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::fsutil::ReadFile(dir + "\\root\\sub\\file").value_or(""), "inside");
  // This also relies on the machine having no C:\x of its own.
  EXPECT_FALSE(fs::exists("C:\\x"));

  // The directories come first because Create does not make missing parents.
  ASSERT_TRUE((*root)->MkdirAll("a/b", 0755));
  auto f = (*root)->Create("a/b/file.txt", 0644);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Write("content"));
  ASSERT_TRUE((*f)->Close());
  // Binary mode keeps newline translation out of the comparison.
  std::ifstream in(PathOf(dir) / "root" / "a" / "b" / "file.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
}

}  // namespace
}  // namespace zarn::platform::confined
