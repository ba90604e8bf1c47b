/*
 * Shows a window of rows over text split into lines and moves it in response to keys. All movement
 * goes through SetYOffset, which clamps the offset, so the key handlers can ask for any distance.
 * View then cuts or pads the lines from that offset on.
 */
#include "platform/tui/viewport.h"

#include <algorithm>

#include "platform/tui/key.h"
#include "platform/tui/style.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {

void Viewport::SetContent(std::string_view content) {
  lines_ = SplitLines(content);
  // Shorter content may leave the old offset past the end, so it is clamped again.
  SetYOffset(static_cast<long>(offset_));
}

void Viewport::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  SetYOffset(static_cast<long>(offset_));
}

size_t Viewport::maxOffset() const {
  size_t h = static_cast<size_t>(std::max(0, height_));
  return lines_.size() > h ? lines_.size() - h : 0;
}

void Viewport::SetYOffset(long n) { offset_ = static_cast<size_t>(std::clamp<long>(n, 0, static_cast<long>(maxOffset()))); }

double Viewport::ScrollPercent() const {
  size_t m = maxOffset();
  // Content that fits entirely counts as fully scrolled, which also avoids dividing by zero.
  return m == 0 ? 1.0 : static_cast<double>(offset_) / static_cast<double>(m);
}

Cmd Viewport::Update(const Msg& msg) {
  auto* k = msg.As<KeyMsg>();
  if (!k) return {};
  long page = std::max(1, height_);
  if (KeyMap.Down.Matches(*k)) {
    LineDown(1);
  } else if (KeyMap.Up.Matches(*k)) {
    LineUp(1);
  } else if (KeyMap.PageDown.Matches(*k)) {
    LineDown(page);
  } else if (KeyMap.PageUp.Matches(*k)) {
    LineUp(page);
  } else if (KeyMap.HalfPageDown.Matches(*k)) {
    // Half of a one-row page is 0, so at least one line is moved.
    LineDown(std::max(1L, page / 2));
  } else if (KeyMap.HalfPageUp.Matches(*k)) {
    LineUp(std::max(1L, page / 2));
  } else if (KeyMap.Top.Matches(*k)) {
    GotoTop();
  } else if (KeyMap.Bottom.Matches(*k)) {
    GotoBottom();
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  // Without a height, there are as many rows as lines.
  int rows = height_ > 0 ? height_ : static_cast<int>(lines_.size());
  for (int i = 0; i < rows; i++) {
    if (i) out.push_back('\n');
    size_t idx = offset_ + static_cast<size_t>(i);
    std::string line = idx < lines_.size() ? lines_[idx] : std::string();
    if (width_ > 0) {
      int w = StringWidth(line);
      if (w > width_) {
        // A cut line with escape sequences gets a reset, so its style cannot run into the next
        // row.
        line = Truncate(line, width_) + (line.find('\x1b') != std::string::npos ? "\x1b[0m" : "");
      } else {
        line += std::string(width_ - w, ' ');
      }
    }
    out += line;
  }
  return out;
}

}  // namespace zarn::platform::tui
