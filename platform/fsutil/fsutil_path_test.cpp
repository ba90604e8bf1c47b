// Paths made from our UTF-8 text and text read back from paths name the same files the
// file-system helpers do, on every system (a plain std::string converts by code page on
// Windows, which turns such names into others).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/fsutil/fsutil.h"

namespace zarn::platform::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(PathText, NamesOutsideAsciiRoundTrip) {
  auto tmp = MkdirTemp("", "zarn-path-");
  ASSERT_TRUE(tmp) << tmp.error().message();
  const std::string dir = *tmp;
  const std::string folder = TextOf(PathOf(dir) / PathOf("r\u00e9glages"));

  // Written by the helpers, seen by std::filesystem under the same names.
  ASSERT_TRUE(MkdirAll(TextOf(PathOf(folder) / PathOf("\u03b4")), 0700));
  ASSERT_TRUE(WriteFileAtomic(TextOf(PathOf(folder) / PathOf("\u03b4") / PathOf("\u00e9t\u00e9.rb")), "a", 0600));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(PathOf(folder))) {
    names.push_back(GenericTextOf(fs::relative(e.path(), PathOf(folder))));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\u03b4", "\u03b4/\u00e9t\u00e9.rb"}));

  // Written through std::filesystem, seen by the helpers.
  std::ofstream(PathOf(folder) / PathOf("\u65e5\u672c.txt"), std::ios::binary) << "b";
  EXPECT_EQ(ReadFile(TextOf(PathOf(folder) / PathOf("\u65e5\u672c.txt"))).value_or("?"), "b");
  auto listed = ReadDir(folder);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> top;
  for (const auto& e : *listed) top.push_back(e.name);
  EXPECT_EQ(top, (std::vector<std::string>{"\u03b4", "\u65e5\u672c.txt"}));

  // Text survives the trip whole, separators included, and the last name is the name.
  EXPECT_EQ(TextOf(PathOf(folder)), folder);
  EXPECT_EQ(TextOf(PathOf(folder).filename()), "r\u00e9glages");
  EXPECT_EQ(GenericTextOf(PathOf("a") / PathOf("\u00fc")), "a/\u00fc");

  std::error_code ec;
  fs::remove_all(PathOf(dir), ec);
}

}  // namespace
}  // namespace zarn::platform::fsutil
