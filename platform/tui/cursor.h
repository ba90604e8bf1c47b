// The blinking cursor the text widgets draw in their own text (the terminal's cursor
// stays hidden).
#pragma once

#include <string>
#include <string_view>

#include "platform/tui/msg.h"
#include "platform/tui/style.h"

namespace zarn::platform::tui {

// InitialBlinkMsg starts the blinking of every focused cursor; Blink sends it.
struct InitialBlinkMsg {};
Cmd Blink();

// BlinkMsg toggles one cursor; messages of an earlier blink cycle are ignored.
struct BlinkMsg {
  int id = 0;
  int tag = 0;
};

class Cursor {
 public:
  enum class Mode { Blink, Static, Hide };
  static constexpr auto kInterval = std::chrono::milliseconds(530);

  Cursor();

  Cmd Update(const Msg& msg);
  // Focus shows the cursor and starts its blinking; Blur hides it.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focus_; }
  // Reset shows the cursor at once after an edit and restarts the blink cycle.
  Cmd Reset();
  void SetMode(Mode m) { mode_ = m; }
  Mode mode() const { return mode_; }
  int id() const { return id_; }
  bool Visible() const { return focus_ && mode_ != Mode::Hide && !off_; }

  // View draws the text under the cursor (one cluster, or a blank at the end).
  std::string View(std::string_view under) const;

  Style style = Style().Reverse();

 private:
  Cmd next();
  int id_;
  int tag_ = 0;
  bool focus_ = false;
  bool off_ = false;
  Mode mode_ = Mode::Blink;
};

}  // namespace zarn::platform::tui
