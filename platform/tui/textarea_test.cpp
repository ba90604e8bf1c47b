/*
 * Exercises the multi-line text area from outside: keys are made from their names, passed to
 * Update, and the outcome is read from the value, the cursor's line and column, or the rendered
 * view. Most cases focus the area before sending keys, and begin with ctrl+home where the starting
 * point matters, since setting a value leaves the cursor at its end. Views are compared with their
 * escape sequences stripped, so only the text layout counts.
 */
#include "platform/tui/textarea.h"

#include <gtest/gtest.h>

#include "platform/tui/width.h"

namespace zarn::platform::tui {
namespace {

// The commands returned by Update are dropped, so no blink timer runs during a test.
void keys(TextArea& ta, std::initializer_list<const char*> names) {
  for (auto* n : names) ta.Update(KeyFromString(n));
}

TEST(TextArea, EditsAcrossLines) {
  struct Case {
    std::string value;
    std::vector<std::string> keys;
    std::string want;
    size_t line, column;
  } cases[] = {
      {"", {"a", "b", "enter", "c"}, "ab\nc", 1, 1},
      {"ab\ncd", {"ctrl+home", "down", "backspace"}, "abcd", 0, 2},  // backspace at a line start joins
      {"ab\ncd", {"ctrl+home", "end", "delete"}, "abcd", 0, 2},      // delete at a line end joins
      {"ab\ncd", {"ctrl+home", "right", "enter"}, "a\nb\ncd", 1, 0},
      {"one two", {"ctrl+w"}, "one ", 0, 4},
      {"abc\nd", {"ctrl+home", "ctrl+end"}, "abc\nd", 1, 1},
      {"a\tb", {}, "a    b", 0, 6},
  };
  // Lines and columns count from 0. The case without keys shows that a tab is stored as four
  // spaces: 1 + 4 + 1 gives column 6.
  for (auto& c : cases) {
    TextArea ta;
    ta.SetValue(c.value);
    ta.Focus();
    for (auto& k : c.keys) ta.Update(KeyFromString(k));
    EXPECT_EQ(ta.Value(), c.want) << c.value;
    EXPECT_EQ(ta.Line(), c.line) << c.value;
    EXPECT_EQ(ta.Column(), c.column) << c.value;
  }
}

TEST(TextArea, UpAndDownKeepTheColumn) {
  TextArea ta;
  ta.SetWidth(40);
  ta.SetValue("abcdef\nab\nabcdef");
  ta.Focus();
  // End puts the cursor at column 6 and left at 5. The two-rune middle line can only offer column
  // 2, yet 5 must come back on the third line.
  keys(ta, {"ctrl+home", "end", "left"});
  EXPECT_EQ(ta.Column(), 5u);
  keys(ta, {"down"});
  EXPECT_EQ(ta.Line(), 1u);
  EXPECT_EQ(ta.Column(), 2u);
  keys(ta, {"down"});
  EXPECT_EQ(ta.Line(), 2u);
  EXPECT_EQ(ta.Column(), 5u);
}

TEST(TextArea, WrapsLongLinesUnderLineNumbers) {
  TextArea ta;
  ta.SetWidth(12);  // 4 for the numbers, 2 for the prompt, 6 for text
  ta.SetHeight(4);
  ta.SetValue("abcdefghij\n中文字体");
  EXPECT_EQ(StripAnsi(ta.View()),
            "  1 ┃ abcdef\n"
            "    ┃ ghij  \n"
            "  2 ┃ 中文字\n"
            "    ┃ 体    ");
  // Moving down inside a wrapped line goes to its next row first.
  ta.Focus();
  keys(ta, {"ctrl+home", "right", "down"});
  EXPECT_EQ(ta.Line(), 0u);
  EXPECT_EQ(ta.Column(), 7u);
  ta.ShowLineNumbers = false;
  ta.Prompt = "";
  ta.SetWidth(6);
  ta.Blur();
  EXPECT_EQ(StripAnsi(ta.View()), "abcdef\nghij  \n中文字\n体    ");
}

// Joins the visible rows with "|" and drops the padding at their right.
std::string rows(const TextArea& ta) {
  std::string out;
  for (auto& l : SplitLines(StripAnsi(ta.View()))) {
    size_t end = l.find_last_not_of(' ');
    out += (out.empty() ? "" : "|") + l.substr(0, end == std::string::npos ? 0 : end + 1);
  }
  return out;
}

TEST(TextArea, ScrollsToTheCursor) {
  std::string text;
  for (int i = 1; i <= 100; i++) text += "line " + std::to_string(i) + (i < 100 ? "\n" : "");
  TextArea ta;
  ta.ShowLineNumbers = false;
  ta.Prompt = "";
  ta.SetWidth(20);
  ta.SetHeight(3);
  ta.SetValue(text);
  EXPECT_EQ(rows(ta), "line 98|line 99|line 100");
  ta.Focus();
  keys(ta, {"ctrl+home"});
  EXPECT_EQ(rows(ta), "line 1|line 2|line 3");
  keys(ta, {"pgdown"});
  EXPECT_EQ(ta.Line(), 3u);
  EXPECT_EQ(rows(ta), "line 2|line 3|line 4");
  keys(ta, {"up", "up", "up"});
  EXPECT_EQ(rows(ta), "line 1|line 2|line 3");
}

TEST(TextArea, DisabledBindingLeavesTheKeyToTheHost) {
  TextArea ta;
  ta.KeyMap.DeleteCharacterForward.SetEnabled(false);
  ta.SetValue("abc");
  ta.Focus();
  // Home comes first so that there is text after the cursor which either key could have deleted.
  keys(ta, {"home", "ctrl+d", "delete"});
  EXPECT_EQ(ta.Value(), "abc");
}

}  // namespace
}  // namespace zarn::platform::tui
