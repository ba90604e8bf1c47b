#include "platform/tui/viewport.h"

#include <gtest/gtest.h>

#include "platform/tui/highlight.h"
#include "platform/tui/key.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {
namespace {

TEST(Viewport, ScrollsWithinItsContent) {
  Viewport vp(4, 2);
  vp.SetContent("one\ntwo\nthree!\nfour");
  EXPECT_EQ(vp.View(), "one \ntwo ");
  vp.Update(KeyFromString("j"));
  EXPECT_EQ(vp.View(), "two \nthre");
  vp.Update(KeyFromString("pgdown"));
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.View(), "thre\nfour");
  vp.Update(KeyFromString("home"));
  EXPECT_TRUE(vp.AtTop());
  vp.SetSize(4, 6);
  EXPECT_EQ(vp.View(), "one \ntwo \nthre\nfour\n    \n    ");
}

TEST(Highlight, ColoursJSONWithMonokai) {
  std::string out = HighlightJSON("{\"k\": [1.5, \"s\", true, null]}");
  EXPECT_EQ(StripAnsi(out), "{\"k\": [1.5, \"s\", true, null]}");
  auto painted = [](std::string text, int colour) { return "\x1b[38;5;" + std::to_string(colour) + "m" + text + "\x1b[0m"; };
  EXPECT_NE(out.find(painted("\"k\"", 197)), std::string::npos);   // keys
  EXPECT_NE(out.find(painted("\"s\"", 186)), std::string::npos);   // strings
  EXPECT_NE(out.find(painted("1.5", 141)), std::string::npos);     // numbers
  EXPECT_NE(out.find(painted("true", 81)), std::string::npos);     // literals
  EXPECT_NE(out.find(painted("null", 81)), std::string::npos);
  EXPECT_NE(out.find(painted("{", 255)), std::string::npos);       // punctuation
  // What is not JSON is kept, marked as an error: #960050 on #1e0010, whose nearest entries
  // of the 256-colour palette are 89 (cube 2,0,1: #87005f) and 233 (grey #121212).
  EXPECT_EQ(HighlightJSON("{oops}"), painted("{", 255) + "\x1b[38;5;89;48;5;233moops\x1b[0m" + painted("}", 255));
}

}  // namespace
}  // namespace zarn::platform::tui
