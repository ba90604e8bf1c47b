/*
 * Aligns tab-separated text by display width, not byte count. Input lines are cut into cells and
 * gathered into blocks, and each block is laid out recursively, one column per level. A column's
 * width is settled over a run of neighbouring lines that have it, before any of those lines is
 * written.
 */
#include "platform/tabwriter/tabwriter.h"

#include <utf8proc.h>

namespace zarn::platform::tabwriter {

size_t Width(const std::string& s) {
  size_t w = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte counts as one column
      w++;
      p++;
      left--;
      continue;
    }
    // Zero-width marks add nothing, and negative widths are treated as zero.
    int cw = utf8proc_charwidth(cp);
    w += cw > 0 ? static_cast<size_t>(cw) : 0;
    p += n;
    left -= n;
  }
  return w;
}

namespace {

struct Line {
  std::vector<std::string> cells;  // the last one is the unterminated rest
  std::vector<size_t> widths;
};

// widths works as a stack: its depth is the column being laid out, and its entries are the settled
// columns to the left.
struct Formatter {
  const std::vector<Line>& lines;
  size_t minwidth, padding;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      const Line& l = lines[i];
      for (size_t j = 0; j < l.cells.size(); j++) {
        out += l.cells[j];
        if (j + 1 < l.cells.size() && j < widths.size() && widths[j] > l.widths[j]) {
          out.append(widths[j] - l.widths[j], ' ');
        }
      }
      out += '\n';
    }
  }

  // Lines in [line0, line1) share the columns before `widths.size()`.
  void format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; cur++) {
      // The last cell belongs to no column, so a line needs at least column + 2 cells to take
      // part.
      if (column + 1 >= lines[cur].cells.size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = minwidth;
      for (; cur < line1; cur++) {
        const Line& l = lines[cur];
        if (column + 1 >= l.cells.size()) break;
        // With cells of width 1 and 4 and padding 2, the column is 6 wide; minwidth is the floor.
        width = std::max(width, l.widths[column] + padding);
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      // The loop's next step passes over line cur, which is right because it ended the run by
      // lacking this column. It stays in the range and is written later.
      line0 = cur;
      if (cur >= line1) return;
    }
    writeLines(line0, line1);
  }
};

std::string formatBlock(const std::vector<Line>& lines, size_t minwidth, size_t padding) {
  Formatter f{lines, minwidth, padding, {}, {}};
  f.format(0, lines.size());
  return f.out;
}

}  // namespace

std::string Format(const std::string& text, size_t minwidth, size_t padding) {
  std::string out;
  std::vector<Line> block;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    bool terminated = nl != std::string::npos;
    std::string raw = text.substr(start, terminated ? nl - start : std::string::npos);
    start = terminated ? nl + 1 : text.size();
    Line l;
    size_t p = 0;
    for (;;) {
      size_t tab = raw.find('\t', p);
      l.cells.push_back(raw.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    for (auto& c : l.cells) l.widths.push_back(Width(c));
    bool single = l.cells.size() == 1;
    block.push_back(std::move(l));
    // a line without tabs closes the block
    if (single) {
      out += formatBlock(block, minwidth, padding);
      block.clear();
    }
    if (!terminated) {
      out += formatBlock(block, minwidth, padding);
      block.clear();
      // writeLines ends every line with a newline, so the one the input did not have is taken off
      // again.
      if (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
  }
  // Flushes a block that no tabless line closed; an empty block adds nothing.
  out += formatBlock(block, minwidth, padding);
  return out;
}

void Table::Row(const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) text_ += '\t';
    text_ += cells[i];
  }
  text_ += '\n';
}

}  // namespace zarn::platform::tabwriter
