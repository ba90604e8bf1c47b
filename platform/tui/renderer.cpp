/*
 * Splits a view into rows, compares them with the rows of the last frame and emits cursor moves,
 * text and erases for the differences. Resize switches the comparison off for one frame, which
 * clears the screen first.
 */
#include "platform/tui/renderer.h"

#include <fmt/format.h>

#include "platform/tui/style.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  full_ = true;
}

std::string Renderer::Render(std::string_view view) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A height of 0 or less means no limit. An empty view still yields one empty row.
  while (height_ <= 0 || static_cast<int>(lines.size()) < height_) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  if (full_) out += "\x1b[H\x1b[2J";
  // Rows that only the old frame had are visited too: three shown and one new give 3, and the last
  // two are erased.
  size_t rows = std::max(lines.size(), full_ ? 0 : shown_.size());
  for (size_t i = 0; i < rows; i++) {
    bool have = i < lines.size();
    if (!full_ && i < shown_.size() && have && shown_[i] == lines[i]) continue;
    out += fmt::format("\x1b[{};1H", i + 1);
    if (!have) {
      out += "\x1b[2K";
      continue;
    }
    const std::string& l = lines[i];
    int w = width_ > 0 ? StringWidth(l) : 0;
    if (width_ > 0 && w > width_) {
      out += Truncate(l, width_);
      w = width_;
    } else {
      out += l;
    }
    out += "\x1b[0m";
    // Erasing after a line that fills the row would eat its last cell.
    if (width_ <= 0 || w < width_) out += "\x1b[K";
  }
  shown_ = std::move(lines);
  full_ = false;
  return out;
}

}  // namespace zarn::platform::tui
