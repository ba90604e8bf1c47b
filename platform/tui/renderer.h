// Turns successive views into terminal output, repainting only the lines that changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::tui {

class Renderer {
 public:
  // Resize forgets what is on screen: the next frame is painted in full.
  void Resize(int width, int height);
  // Render returns the bytes that bring the screen from the last frame to this view
  // (empty when nothing changed). Lines beyond the window are cut.
  std::string Render(std::string_view view);

 private:
  std::vector<std::string> shown_;
  int width_ = 0;
  int height_ = 0;
  bool full_ = true;
};

}  // namespace zarn::platform::tui
