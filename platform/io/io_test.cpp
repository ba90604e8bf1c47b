#include "platform/io/io.h"

#include <gtest/gtest.h>

namespace zarn::platform::io {
namespace {

// A console writer holds back exactly the bytes of a character that isn't whole yet.
TEST(CompleteUTF8, HoldsBackOnlyAnUnfinishedCharacter) {
  struct Case {
    std::string text;
    size_t whole;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 5},             // é whole
      {"caf\xC3", 3},                 // é's lead byte alone
      {"\xE4\xB8\xAD", 3},            // 中 whole
      {"a\xE4\xB8", 1},               // 中 missing its last byte
      {"a\xF0\x9F\x98", 1},           // an emoji missing its last byte
      {"\xF0\x9F\x98\x80", 4},        // the emoji whole
      {"x\x80\x80\x80\x80", 5},       // stray continuation bytes are not waited for
      {"x\xFF", 2},                   // nor is a byte that can't start a character
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteUTF8(c.text), c.whole) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace zarn::platform::io
