/*
 * Runs the blink cycle as a chain of timed messages: each accepted tick flips the cursor and
 * schedules the next one. The id picks the cursor and the tag picks the cycle.
 */
#include "platform/tui/cursor.h"

#include <atomic>

namespace zarn::platform::tui {

namespace {
std::atomic<int> g_nextID{1};
}

Cmd Blink() { return Cmd::Now(InitialBlinkMsg{}); }

Cursor::Cursor() : id_(g_nextID++) {}

Cmd Cursor::next() {
  // Raising the tag outdates any tick still pending: once it goes from 4 to 5, a message tagged 4
  // is dropped, so two chains never run together.
  int id = id_, tag = ++tag_;
  return Tick(kInterval, [id, tag](Clock::time_point) { return Msg(BlinkMsg{id, tag}); });
}

Cmd Cursor::Update(const Msg& msg) {
  if (msg.Is<InitialBlinkMsg>()) {
    if (!focus_ || mode_ != Mode::Blink) return {};
    off_ = false;
    return next();
  }
  if (auto* b = msg.As<BlinkMsg>()) {
    if (b->id != id_ || b->tag != tag_ || !focus_ || mode_ != Mode::Blink) return {};
    off_ = !off_;
    return next();
  }
  return {};
}

Cmd Cursor::Focus() {
  focus_ = true;
  off_ = false;
  return mode_ == Mode::Blink ? next() : Cmd();
}

void Cursor::Blur() {
  focus_ = false;
  off_ = false;
  // Without this, a tick from before the blur could still toggle a cursor focused again within the
  // interval.
  ++tag_;
}

Cmd Cursor::Reset() {
  off_ = false;
  if (!focus_ || mode_ != Mode::Blink) return {};
  return next();
}

std::string Cursor::View(std::string_view under) const {
  if (!Visible()) return std::string(under);
  return style.Inline(under);
}

}  // namespace zarn::platform::tui
