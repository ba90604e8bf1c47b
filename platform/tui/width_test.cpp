#include "platform/tui/width.h"

#include <gtest/gtest.h>

namespace zarn::platform::tui {
namespace {

TEST(Width, MeasuresCellsOfScripts) {
  struct Case {
    const char* text;
    int cells;
  } cases[] = {
      {"hello", 5},
      {"中文", 4},                                 // wide CJK
      {"ｱ", 1},                                    // half-width katakana
      {"e\u0301", 1},                               // combining acute accent
      {"\U0001F600", 2},                            // emoji
      {"\u2764\uFE0F", 2},                          // text symbol made emoji by VS16
      {"\U0001F1FA\U0001F1F8", 2},                  // flag: two regional indicators
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // family joined by ZWJ
      {"\U0001F44D\U0001F3FD", 2},                  // skin tone modifier
      {"\x1b[1;38;5;81mkey\x1b[0m", 3},             // styles take no cells
      {"ab\ncdef", 4},                               // widest line
  };
  for (auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.cells) << c.text;
}

TEST(Width, TruncateKeepsStylesAndWholeClusters) {
  EXPECT_EQ(Truncate("abcdef", 3), "abc");
  EXPECT_EQ(Truncate("中文字", 3), "中");  // the second wide rune would straddle the edge
  EXPECT_EQ(Truncate("e\u0301x", 1), "e\u0301");
  EXPECT_EQ(Truncate("\x1b[7mabc\x1b[0mdef", 2), "\x1b[7mab\x1b[0m");
  EXPECT_EQ(StripAnsi("\x1b[7mab\x1b[0m\x1b]0;title\x07" "c"), "abc");
}

TEST(Width, GraphemeStepsNeverSplitClusters) {
  std::u32string s = ToRunes("a\U0001F468\u200D\U0001F469e\u0301\U0001F1FA\U0001F1F8");
  // a | man ZWJ woman | e + accent | flag
  std::vector<size_t> forward;
  for (size_t i = 0; i < s.size(); i = NextGrapheme(s, i)) forward.push_back(i);
  EXPECT_EQ(forward, (std::vector<size_t>{0, 1, 4, 6}));
  std::vector<size_t> back;
  for (size_t i = s.size(); i > 0;) back.push_back(i = PrevGrapheme(s, i));
  EXPECT_EQ(back, (std::vector<size_t>{6, 4, 1, 0}));
  EXPECT_EQ(FromRunes(ToRunes("é\xff")), "é\uFFFD");
}

}  // namespace
}  // namespace zarn::platform::tui
