#include "platform/tui/renderer.h"

#include <gtest/gtest.h>

namespace zarn::platform::tui {
namespace {

TEST(Renderer, RepaintsOnlyChangedLines) {
  Renderer r;
  r.Resize(10, 5);
  std::string first = r.Render("one\ntwo\nthree");
  EXPECT_EQ(first, "\x1b[H\x1b[2J\x1b[1;1Hone\x1b[0m\x1b[K\x1b[2;1Htwo\x1b[0m\x1b[K\x1b[3;1Hthree\x1b[0m\x1b[K");
  EXPECT_EQ(r.Render("one\ntwo\nthree"), "");
  EXPECT_EQ(r.Render("one\nTWO\nthree"), "\x1b[2;1HTWO\x1b[0m\x1b[K");
  // Rows that the new view no longer has are cleared.
  EXPECT_EQ(r.Render("one"), "\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K");
  r.Resize(10, 5);
  EXPECT_EQ(r.Render("one"), "\x1b[H\x1b[2J\x1b[1;1Hone\x1b[0m\x1b[K");
}

TEST(Renderer, CutsToTheWindow) {
  Renderer r;
  r.Resize(4, 2);
  // Too wide lines are cut; a full row is not erased after (that would eat its last cell).
  EXPECT_EQ(r.Render("abcdef\n中文字\nhidden"), "\x1b[H\x1b[2J\x1b[1;1Habcd\x1b[0m\x1b[2;1H中文\x1b[0m");
}

}  // namespace
}  // namespace zarn::platform::tui
