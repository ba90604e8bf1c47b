/*
 * Lays text out as blocks of lines: it wraps to a width, aligns and pads, colours row by row, adds
 * a frame, cuts to the maximum size, and joins finished blocks side by side or stacked. Sizes are
 * measured in terminal cells, and escape sequences are copied whole, so text that is already
 * styled can be styled again. A row opens and closes its own style, which keeps colours from
 * running into the frame or a neighbouring block.
 */
#include "platform/tui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "platform/tui/width.h"

namespace zarn::platform::tui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Gives the channel value for a colour cube level: 0 to 5 become 0, 95, 135, 175, 215 and 255. The
// first step is larger than the others, hence the separate case.
int paletteComponent(int level) { return level == 0 ? 0 : 55 + level * 40; }

// Splits one styled line into pieces of at most w cells.
std::vector<std::string> wrapLine(std::string_view line, int w) {
  std::vector<std::string> out;
  // A width of 0 or less turns wrapping off.
  if (w <= 0 || StringWidth(line) <= w) {
    out.emplace_back(line);
    return out;
  }
  std::string cur;
  int used = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      // Sequences take no cells, so they join the current piece without adding to used. AnsiLength
      // must return at least 1 here or the loop would not advance.
      size_t n = AnsiLength(line.substr(i));
      cur.append(line.substr(i, n));
      i += n;
      continue;
    }
    size_t j = line.find('\x1b', i);
    if (j == std::string_view::npos) j = line.size();
    std::u32string runes = ToRunes(line.substr(i, j - i));
    for (size_t k = 0; k < runes.size();) {
      size_t e = NextGrapheme(runes, k);
      std::u32string_view cluster(runes.data() + k, e - k);
      int cw = GraphemeWidth(cluster);
      // Breaks fall between grapheme clusters, not words: with w = 4, three two-cell characters
      // become a piece of two and a piece of one. The check on used lets a cluster wider than w
      // stand alone instead of pushing an empty piece before it.
      if (used + cw > w && used > 0) {
        out.push_back(std::move(cur));
        cur.clear();
        used = 0;
      }
      cur += FromRunes(cluster);
      used += cw;
      k = e;
    }
    i = j;
  }
  out.push_back(std::move(cur));
  return out;
}

// Re-opens the outer style after every reset inside styled content.
std::string reopenAfterResets(std::string_view s, std::string_view open) {
  if (open.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\x1b', i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, j - i));
    size_t n = AnsiLength(s.substr(j));
    std::string_view seq = s.substr(j, n);
    out.append(seq);
    // An inner reset also ends the outer style, so the text after it would lose its colour without
    // this. Only these two spellings are matched.
    if (seq == "\x1b[0m" || seq == "\x1b[m") out.append(open);
    i = j + n;
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.append(s);
  return out;
}

}  // namespace

// Picks the candidate with the smallest squared distance. The strict comparison keeps the first
// one found on a tie, so the cube wins over the greys: (8, 8, 8) matches grey 232 exactly, while
// (0, 0, 0) stays at 16.
Color FromRGB(int r, int g, int b) {
  int best = 16;
  long bestDist = LONG_MAX;
  auto consider = [&](int index, int pr, int pg, int pb) {
    long d = long(pr - r) * (pr - r) + long(pg - g) * (pg - g) + long(pb - b) * (pb - b);
    if (d < bestDist) bestDist = d, best = index;
  };
  for (int i = 0; i < 216; i++) {
    // The index is a three-digit number in base 6. For i = 180 the digits are 5, 0, 0, so entry
    // 196 is compared as (255, 0, 0).
    consider(16 + i, paletteComponent(i / 36), paletteComponent((i / 6) % 6), paletteComponent(i % 6));
  }
  for (int i = 0; i < 24; i++) {
    int v = 8 + 10 * i;
    consider(232 + i, v, v, v);
  }
  return Color(best);
}

Border RoundedBorder() { return Border{"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border NormalBorder() { return Border{"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }

bool Style::hasSGR() const {
  return !fg_.none() || !bg_.none() || bold_ || faint_ || italic_ || underline_ || reverse_;
}

// Bold with foreground 196 gives the codes 1;38;5;196 in one sequence. An empty result tells the
// callers to add no reset either.
std::string Style::sgrOpen() const {
  if (!hasSGR()) return "";
  std::string codes;
  auto add = [&](std::string c) {
    if (!codes.empty()) codes.push_back(';');
    codes += c;
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (!fg_.none()) add(fmt::format("38;5;{}", fg_.index()));
  if (!bg_.none()) add(fmt::format("48;5;{}", bg_.index()));
  return "\x1b[" + codes + "m";
}

std::string Style::Inline(std::string_view text) const {
  std::string open = sgrOpen();
  if (open.empty()) return std::string(text);
  // Style each line on its own so that a line never ends inside an open style.
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no codes at all, only their newline.
    if (!line.empty()) out += open + reopenAfterResets(line, open) + std::string(kReset);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines;
  // Padding counts as part of the width: a width of 20 with 2 left and 3 right leaves 15 cells for
  // text.
  int inner = width_ > 0 ? std::max(0, width_ - padLeft_ - padRight_) : 0;
  for (auto& l : SplitLines(text)) {
    for (auto& w : wrapLine(l, inner)) lines.push_back(std::move(w));
  }
  int contentWidth = inner;
  if (width_ <= 0) {
    // Without a fixed width the widest line decides, and the others are filled up to it.
    for (auto& l : lines) contentWidth = std::max(contentWidth, StringWidth(l));
  }
  int minLines = height_ > 0 ? std::max(0, height_ - padTop_ - padBottom_) : 0;
  while (static_cast<int>(lines.size()) < minLines) lines.emplace_back();

  std::string open = sgrOpen();
  auto styled = [&](std::string_view s) {
    if (open.empty()) return std::string(s);
    return open + reopenAfterResets(s, open) + std::string(kReset);
  };
  int fullWidth = contentWidth + padLeft_ + padRight_;
  std::vector<std::string> body;
  for (int i = 0; i < padTop_; i++) body.push_back(styled(std::string(fullWidth, ' ')));
  for (auto& l : lines) {
    int gap = std::max(0, contentWidth - StringWidth(l));
    // The part before the text is rounded down: a gap of 5 at 0.5 puts 2 blanks before and 3
    // after.
    int before = static_cast<int>(gap * align_);
    std::string row = std::string(padLeft_ + before, ' ') + l + std::string(gap - before + padRight_, ' ');
    body.push_back(styled(row));
  }
  for (int i = 0; i < padBottom_; i++) body.push_back(styled(std::string(fullWidth, ' ')));

  // The frame has a style of its own, so the block's colours do not reach it. It adds two rows and
  // two columns on top of Height and Width.
  if (border_) {
    Style bs;
    bs.Foreground(borderFg_);
    auto b = [&](const std::string& s) { return bs.Inline(s); };
    std::vector<std::string> framed;
    framed.push_back(b(border_->topLeft + repeat(border_->top, fullWidth) + border_->topRight));
    for (auto& row : body) framed.push_back(b(border_->left) + row + b(border_->right));
    framed.push_back(b(border_->bottomLeft + repeat(border_->bottom, fullWidth) + border_->bottomRight));
    body = std::move(framed);
  }
  // Cutting comes after framing, so a low limit removes the bottom border first.
  if (maxHeight_ > 0 && static_cast<int>(body.size()) > maxHeight_) body.resize(maxHeight_);
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    if (i) out.push_back('\n');
    out += maxWidth_ > 0 && StringWidth(body[i]) > maxWidth_ ? Truncate(body[i], maxWidth_) : body[i];
  }
  return out;
}

// Returns one more piece than there are newlines, in step with Height: an empty string gives one
// empty line, and a trailing newline adds an empty last line.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

int Width(std::string_view block) { return StringWidth(block); }

int Height(std::string_view block) { return static_cast<int>(std::count(block.begin(), block.end(), '\n')) + 1; }

std::string PadRight(std::string_view line, int width) {
  int w = StringWidth(line);
  return std::string(line) + std::string(std::max(0, width - w), ' ');
}

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t tallest = 0;
  for (auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(Width(b));
    tallest = std::max(tallest, split.back().size());
  }
  for (size_t i = 0; i < split.size(); i++) {
    auto& ls = split[i];
    size_t extra = tallest - ls.size();
    // Rounded down as well: a block 3 rows short at 0.5 gets 1 blank row above, and the resize
    // adds the other 2 below.
    size_t above = static_cast<size_t>(extra * pos);
    ls.insert(ls.begin(), above, "");
    ls.resize(tallest);
  }
  std::string out;
  for (size_t row = 0; row < tallest; row++) {
    if (row) out.push_back('\n');
    for (size_t i = 0; i < split.size(); i++) {
      // Filler rows are padded to the block's width too, otherwise the next block would shift left
      // beside them.
      out += PadRight(split[i][row], widths[i]);
    }
  }
  return out;
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  int widest = 0;
  for (auto& b : blocks) widest = std::max(widest, Width(b));
  std::string out;
  // Carried across blocks, so newlines stand only between lines and the result does not end with
  // an extra one.
  bool first = true;
  for (auto& b : blocks) {
    for (auto& l : SplitLines(b)) {
      if (!first) out.push_back('\n');
      first = false;
      int gap = widest - StringWidth(l);
      // A gap of 3 at 0.5 splits into 1 blank before and 2 after, which brings the line to the
      // widest block's width.
      int before = static_cast<int>(gap * pos);
      out += std::string(before, ' ') + l + std::string(gap - before, ' ');
    }
  }
  return out;
}

}  // namespace zarn::platform::tui
