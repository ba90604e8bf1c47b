/*
 * Feeds byte strings to the parser and compares the resulting key names, then covers input split
 * across calls and the conversion of names to keys and back. Comparing names exercises decoding
 * and String() together.
 */
#include "platform/tui/key.h"

#include <gtest/gtest.h>

namespace zarn::platform::tui {
namespace {

std::vector<std::string> names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.String());
  return out;
}

// Each case gets a new parser and must leave nothing pending. The alt+d input is written as two
// literals because a hex escape would take the d as another digit.
TEST(Keys, DecodesTerminalInput) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"a", {"a"}},
      {"jk", {"j", "k"}},
      {" ", {" "}},
      {"\x03", {"ctrl+c"}},
      {"\x04", {"ctrl+d"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x7f", {"backspace"}},
      {"\x1b", {"esc"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA", {"up"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[1;3D", {"alt+left"}},
      {"\x1b[1;2A", {"shift+up"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[3~\x1b[5~\x1b[6~", {"delete", "pgup", "pgdown"}},
      {"\x1b[1;5H", {"ctrl+home"}},
      {"\x1bOP\x1b[15~", {"f1", "f5"}},
      {"\x1b" "d", {"alt+d"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"中\U0001F600", {"中", "\U0001F600"}},
      {"\x1b[200~a\r\nb\x1b[201~x", {"[a\nb]", "x"}},
      {"\x1b[?1;2c", {}},  // replies we don't know are dropped
  };
  for (auto& c : cases) {
    InputParser p;
    EXPECT_EQ(names(p.Feed(c.bytes)), c.keys) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(p.Pending());
  }
}

TEST(Keys, HoldsSplitSequencesUntilComplete) {
  InputParser p;
  EXPECT_TRUE(p.Feed("\x1b[").empty());
  EXPECT_TRUE(p.Pending());
  // The held ESC [ joins "1;5A": modifier 5 is ctrl and A is up.
  EXPECT_EQ(names(p.Feed("1;5A")), std::vector<std::string>{"ctrl+up"});

  EXPECT_TRUE(p.Feed("\xe4\xb8").empty());  // half a CJK rune
  // The third byte completes the rune, so no replacement character was emitted for the first two.
  EXPECT_EQ(names(p.Feed("\xad")), std::vector<std::string>{"中"});

  auto paste = p.Feed("\x1b[200~part one ");
  EXPECT_TRUE(paste.empty());
  paste = p.Feed("and two\x1b[201~");
  // Stops the test here if no key came out, as the next lines index the first one.
  ASSERT_EQ(paste.size(), 1u);
  EXPECT_TRUE(paste[0].paste);
  EXPECT_EQ(paste[0].String(), "[part one and two]");

  // Waiting ran out: what is held is taken as typed.
  p.Feed("\x1b[");
  EXPECT_EQ(names(p.Flush()), std::vector<std::string>{"alt+["});
  EXPECT_FALSE(p.Pending());
}

TEST(Keys, BindingNamesRoundTrip) {
  for (const char* n : {"a", "ctrl+c", "enter", "esc", "tab", "shift+tab", "up", "alt+left", "ctrl+end", "f2",
                        "alt+x", " ", "backspace", "pgdown"}) {
    // Names with modifiers must use the order String() writes, or the result could not equal the
    // input through a recognised key.
    EXPECT_EQ(KeyFromString(n).String(), n);
  }
}

}  // namespace
}  // namespace zarn::platform::tui
