// Styling for terminal text: 256-colour foreground and background, bold, italic,
// reverse, padding, fixed width and height, rounded borders, and joining blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::tui {

// Color is an index into the 256-colour palette, or none.
class Color {
 public:
  constexpr Color() = default;
  constexpr Color(int index) : index_(index) {}  // NOLINT: palette indexes read naturally
  constexpr bool none() const { return index_ < 0; }
  constexpr int index() const { return index_; }
  friend constexpr bool operator==(Color a, Color b) { return a.index_ == b.index_; }

 private:
  int index_ = -1;
};

// Nearest palette entry (16..255) for a 24-bit colour.
Color FromRGB(int r, int g, int b);

struct Border {
  std::string top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight;
};
Border RoundedBorder();
Border NormalBorder();

// Position along an axis: 0 top/left, 0.5 centre, 1 bottom/right.
using Position = double;
inline constexpr Position Top = 0.0, Left = 0.0, Center = 0.5, Bottom = 1.0, Right = 1.0;

class Style {
 public:
  Style& Foreground(Color c) { fg_ = c; return *this; }
  Style& Background(Color c) { bg_ = c; return *this; }
  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Faint(bool on = true) { faint_ = on; return *this; }
  Style& Italic(bool on = true) { italic_ = on; return *this; }
  Style& Underline(bool on = true) { underline_ = on; return *this; }
  Style& Reverse(bool on = true) { reverse_ = on; return *this; }
  Style& Padding(int top, int right, int bottom, int left) {
    padTop_ = top, padRight_ = right, padBottom_ = bottom, padLeft_ = left;
    return *this;
  }
  Style& Padding(int vertical, int horizontal) { return Padding(vertical, horizontal, vertical, horizontal); }
  Style& Padding(int all) { return Padding(all, all, all, all); }
  Style& PaddingLeft(int n) { padLeft_ = n; return *this; }
  Style& PaddingRight(int n) { padRight_ = n; return *this; }
  // Width and Height are the size of the block inside the border, padding included.
  // Longer lines wrap; shorter blocks are filled with blanks.
  Style& Width(int w) { width_ = w; return *this; }
  Style& Height(int h) { height_ = h; return *this; }
  // MaxWidth and MaxHeight cut the finished block (border included).
  Style& MaxWidth(int w) { maxWidth_ = w; return *this; }
  Style& MaxHeight(int h) { maxHeight_ = h; return *this; }
  Style& Align(Position p) { align_ = p; return *this; }
  Style& SetBorder(Border b) { border_ = std::move(b); return *this; }
  Style& BorderForeground(Color c) { borderFg_ = c; return *this; }

  Color foreground() const { return fg_; }
  bool hasSGR() const;

  // Render lays out and styles text; every line of the result has the same width.
  std::string Render(std::string_view text) const;
  // Inline styles text without layout (no padding, width or border handling).
  std::string Inline(std::string_view text) const;

 private:
  std::string sgrOpen() const;

  Color fg_, bg_, borderFg_;
  bool bold_ = false, faint_ = false, italic_ = false, underline_ = false, reverse_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0, height_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  Position align_ = Left;
  std::optional<Border> border_;
};

// Width is the widest line in cells; Height the number of lines.
int Width(std::string_view block);
int Height(std::string_view block);

std::vector<std::string> SplitLines(std::string_view s);

// JoinHorizontal places blocks side by side, aligning shorter ones at pos (Top, Center,
// Bottom); JoinVertical stacks them, aligning narrower ones at pos (Left, Center, Right).
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);

// PadRight fills one line with blanks up to width cells.
std::string PadRight(std::string_view line, int width);

}  // namespace zarn::platform::tui
