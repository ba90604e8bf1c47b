/*
 * Builds command values that only describe work: nothing here starts a thread or a timer, and the
 * event loop later acts on the kind.
 */
#include "platform/tui/msg.h"

namespace zarn::platform::tui {

// An empty function leaves the kind at None, so the command tests false and Batch drops it.
Cmd::Cmd(std::function<Msg()> task) {
  if (task) {
    kind_ = Kind::Task;
    task_ = std::move(task);
  }
}

Cmd Cmd::Now(Msg msg) {
  Cmd c;
  c.kind_ = Kind::Now;
  c.msg_ = std::move(msg);
  return c;
}

Cmd Tick(Clock::duration d, std::function<Msg(Clock::time_point)> fn) {
  Cmd c;
  c.kind_ = Cmd::Kind::Timer;
  c.delay_ = d;
  c.timer_ = std::move(fn);
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept[0]);
  Cmd c;
  c.kind_ = Cmd::Kind::Batch;
  c.children_ = std::move(kept);
  return c;
}

Cmd Quit() { return Cmd::Now(QuitMsg{}); }

}  // namespace zarn::platform::tui
