/*
 * Checks on a scratch directory that a confined root reports escaping paths as ErrEscapes,
 * resolves inner dots, and cannot be opened on a missing directory.
 */
#include "platform/confined/confined.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/scratch_dir.h"

namespace zarn::platform::confined {
namespace {

namespace fs = std::filesystem;

TEST(Confined, RootRefusesEscapes) {
  zarn::testing::ScratchDir d("confined-root");
  auto root = OpenRoot(d.str());
  ASSERT_TRUE(root);
  EXPECT_TRUE(platform::errors::Is((*root)->MkdirAll("../x", 0750).error(), ErrEscapes));
  EXPECT_TRUE(platform::errors::Is((*root)->Create("/x", 0640).error(), ErrEscapes));
  // The `..` cancels b before anything is created, leaving a/c.
  EXPECT_TRUE((*root)->MkdirAll("a/./b/../c", 0750));
  EXPECT_TRUE(fs::is_directory(d.path() / "a" / "c"));
  EXPECT_FALSE(OpenRoot(d.str("missing")));
}

}  // namespace
}  // namespace zarn::platform::confined
