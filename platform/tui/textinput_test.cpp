/*
 * Drives the one-line input through Update with named keys and checks its text, cursor index and
 * rendered view. Layout tests strip the escape sequences, while the styling test compares them
 * exactly. The blink test runs the timer callback by hand, so nothing has to wait.
 */
#include "platform/tui/textinput.h"

#include <gtest/gtest.h>

#include "platform/tui/width.h"

namespace zarn::platform::tui {
namespace {

TEST(TextInput, EditingKeys) {
  struct Case {
    std::string value;
    size_t cursor;
    std::vector<std::string> keys;
    std::string want;
    size_t wantCursor;
  } cases[] = {
      {"", 0, {"h", "i"}, "hi", 2},
      {"hello world", 11, {"ctrl+w"}, "hello ", 6},
      {"hello world", 11, {"alt+backspace", "alt+backspace"}, "", 0},
      {"hello", 5, {"backspace", "home", "X"}, "Xhell", 1},
      {"hello", 5, {"ctrl+a", "delete", "ctrl+d"}, "llo", 0},
      {"hello", 2, {"ctrl+k"}, "he", 2},
      {"hello", 2, {"ctrl+u"}, "llo", 0},
      {"one two", 0, {"alt+right", "alt+d"}, "one", 3},
      {"e\u0301a", 3, {"left", "left", "right"}, "e\u0301a", 2},  // the accent moves with its letter
      {"ab", 2, {"backspace", "backspace", "backspace"}, "", 0},
      {"a", 1, {"enter", "tab", "up", "esc"}, "a", 1},  // not ours to handle
  };
  for (auto& c : cases) {
    TextInput in;
    in.SetValue(c.value);
    // Must follow SetValue, which moves the cursor to the end of the text.
    in.SetCursor(c.cursor);
    in.Focus();
    for (auto& k : c.keys) in.Update(KeyFromString(k));
    EXPECT_EQ(in.Value(), c.want) << c.value;
    EXPECT_EQ(in.Position(), c.wantCursor) << c.value;
  }
}

TEST(TextInput, PasteKeepsOneLineAndUnfocusedIgnoresKeys) {
  TextInput in;
  in.Focus();
  // The newline reaches insert() as part of the runes and becomes a blank.
  in.Update(KeyMsg::Text(U"a\nb", true));
  EXPECT_EQ(in.Value(), "a b");
  in.Blur();
  in.Update(KeyFromString("x"));
  EXPECT_EQ(in.Value(), "a b");
}

TEST(TextInput, ScrollsToKeepTheCursorVisible) {
  TextInput in;
  in.SetWidth(5);
  in.SetValue("abcdefghij");
  in.Focus();
  in.CursorEnd();
  // Four letters and the blank cursor cell fill the width of 5; the prompt is not counted in it.
  EXPECT_EQ(StripAnsi(in.View()), "> ghij ");
  in.Update(KeyFromString("home"));
  EXPECT_EQ(StripAnsi(in.View()), "> abcde");
  in.SetValue("中文字体");
  in.CursorEnd();
  // Two wide characters take 4 cells and the cursor 1, so a third character has no room.
  EXPECT_EQ(StripAnsi(in.View()), "> 字体 ");
  EXPECT_LE(StringWidth(in.View()), 2 + 5);
}

TEST(TextInput, PlaceholderAndCursor) {
  TextInput in;
  in.Prompt = "";
  in.Placeholder = "_default";
  EXPECT_EQ(in.View(), "\x1b[38;5;240m_default\x1b[0m");
  in.Focus();
  // The cursor shows the first letter in reverse video, and the placeholder colour starts only
  // after it.
  EXPECT_EQ(in.View(), "\x1b[7m_\x1b[0m\x1b[38;5;240mdefault\x1b[0m");
  in.SetValue("ab");
  in.SetCursor(1);
  EXPECT_EQ(in.View(), "a\x1b[7mb\x1b[0m");
}

TEST(TextInput, CursorBlinksOnlyForTheCurrentCycle) {
  TextInput in;
  EXPECT_FALSE(in.Update(InitialBlinkMsg{}));  // not focused: nothing starts
  Cmd first = in.Focus();
  ASSERT_EQ(first.kind(), Cmd::Kind::Timer);
  // Calling the timer's function directly yields the message that a real timer would deliver.
  Msg tick = first.timer()(Clock::now());
  in.Update(tick);
  EXPECT_FALSE(in.cursor.Visible());
  // Typing shows the cursor at once and starts a new cycle; the old timer is stale.
  in.Update(KeyFromString("x"));
  EXPECT_TRUE(in.cursor.Visible());
  // The same tick sent again must neither hide the cursor nor return a new command.
  EXPECT_FALSE(in.Update(tick));
  EXPECT_TRUE(in.cursor.Visible());
}

}  // namespace
}  // namespace zarn::platform::tui
