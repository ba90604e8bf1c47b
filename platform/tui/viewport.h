// A scrolling window over a block of (styled) lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/binding.h"
#include "platform/tui/msg.h"

namespace zarn::platform::tui {

// Each binding has the keys it matches, then a short label and a description. Letters are
// case-sensitive: "g" goes to the top, "G" to the bottom.
struct ViewportKeyMap {
  Binding Up{{"up", "k"}, {"↑/k", "up"}};
  Binding Down{{"down", "j"}, {"↓/j", "down"}};
  Binding PageUp{{"pgup", "b"}, {"b/pgup", "page up"}};
  Binding PageDown{{"pgdown", "f", " "}, {"f/pgdn", "page down"}};
  Binding HalfPageUp{{"ctrl+u", "u"}, {"u", "½ page up"}};
  Binding HalfPageDown{{"ctrl+d", "d"}, {"d", "½ page down"}};
  Binding Top{{"home", "g"}, {"g/home", "top"}};
  Binding Bottom{{"end", "G"}, {"G/end", "bottom"}};
};

class Viewport {
 public:
  // Sizes are stored unclamped here, unlike in SetSize; the scrolling and drawing code treats a
  // negative size like 0.
  Viewport(int width = 0, int height = 0) : width_(width), height_(height) {}

  ViewportKeyMap KeyMap;

  Cmd Update(const Msg& msg);
  // View shows Height lines from the offset, each cut or filled to Width (when set).
  std::string View() const;

  void SetContent(std::string_view content);
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t LineCount() const { return lines_.size(); }

  size_t YOffset() const { return offset_; }
  void SetYOffset(long n);
  void LineDown(long n) { SetYOffset(static_cast<long>(offset_) + n); }
  // The subtraction is signed, so moving above the top gives a negative number that is clamped to
  // 0 instead of wrapping.
  void LineUp(long n) { SetYOffset(static_cast<long>(offset_) - n); }
  void GotoTop() { SetYOffset(0); }
  // The line count is never below the largest offset, so clamping lands on the last page.
  void GotoBottom() { SetYOffset(static_cast<long>(lines_.size())); }
  bool AtTop() const { return offset_ == 0; }
  // When all lines fit, this and AtTop are both true.
  bool AtBottom() const { return offset_ >= maxOffset(); }
  double ScrollPercent() const;

 private:
  size_t maxOffset() const;

  std::vector<std::string> lines_;
  // Index of the first visible line, written only by SetYOffset.
  size_t offset_ = 0;
  int width_, height_;
};

}  // namespace zarn::platform::tui
