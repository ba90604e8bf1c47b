/*
 * Checks styled output as exact strings: the escape bytes a style writes, how blocks are padded,
 * wrapped, clipped and joined, and which palette index an RGB colour maps to. Widths count
 * terminal cells, so a Chinese character takes two.
 */
#include "platform/tui/style.h"

#include <gtest/gtest.h>

#include "platform/tui/width.h"

namespace zarn::platform::tui {
namespace {

TEST(Style, WritesSGRForColoursAndAttributes) {
  EXPECT_EQ(Style().Foreground(81).Render("k"), "\x1b[38;5;81mk\x1b[0m");
  // Attributes and both colours share one escape sequence, closed by a single reset.
  EXPECT_EQ(Style().Bold().Italic().Reverse().Foreground(213).Background(236).Render("x"),
            "\x1b[1;3;7;38;5;213;48;5;236mx\x1b[0m");
  // A style with nothing set adds no bytes, not even a reset.
  EXPECT_EQ(Style().Render("plain"), "plain");
  // An inner reset must not end the outer style for the rest of the line.
  EXPECT_EQ(Style().Bold().Inline("a\x1b[0mb"), "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m");
}

TEST(Style, LaysOutBlocks) {
  // Width 8 includes the padding but not the border, leaving 6 cells for text: "中文 l" is 2+2+1+1.
  Style box = Style().SetBorder(RoundedBorder()).Padding(0, 1).Width(8);
  EXPECT_EQ(StripAnsi(box.Render("中文 long text")),
            "╭────────╮\n"
            "│ 中文 l │\n"
            "│ ong te │\n"
            "│ xt     │\n"
            "╰────────╯");
  EXPECT_EQ(Style().Height(3).Align(Right).Render("ab\nc"), "ab\n c\n  ");
  EXPECT_EQ(Style().MaxWidth(3).MaxHeight(1).Render("abcdef\nxyz"), "abc");
}

TEST(Style, JoinsBlocksWithAlignment) {
  std::string a = "a\nb\nc", b = "xy";
  EXPECT_EQ(JoinHorizontal(Top, {a, b}), "axy\nb  \nc  ");
  EXPECT_EQ(JoinHorizontal(Bottom, {a, b}), "a  \nb  \ncxy");
  EXPECT_EQ(JoinHorizontal(Center, {a, b}), "a  \nbxy\nc  ");
  EXPECT_EQ(JoinVertical(Right, {"abcd", "中"}), "abcd\n  中");
  // Three spare cells split unevenly: one on the left, two on the right.
  EXPECT_EQ(JoinVertical(Center, {"abcd", "x"}), "abcd\n x  ");
  EXPECT_EQ(Width("\x1b[1mab\x1b[0m\n中文字"), 6);
  EXPECT_EQ(Height("a\nb\n"), 3);
}

TEST(Style, MapsTrueColourToNearestPaletteEntry) {
  EXPECT_EQ(FromRGB(0, 0, 0).index(), 16);
  EXPECT_EQ(FromRGB(255, 255, 255).index(), 231);
  // 0x80 is 128, which the grey ramp holds exactly: 8 + 10 * 12, at index 232 + 12.
  EXPECT_EQ(FromRGB(0x80, 0x80, 0x80).index(), 244);
  EXPECT_EQ(FromRGB(0xae, 0x81, 0xff).index(), 141);
}

}  // namespace
}  // namespace zarn::platform::tui
