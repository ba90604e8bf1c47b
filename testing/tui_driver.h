// The event loop in a test's hands, for models of the terminal UI: commands run at once or
// are held until the test steps them, timers wait for a virtual clock, and a quit is noted
// instead of ending anything.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/tui/key.h"
#include "platform/tui/msg.h"
#include "platform/tui/program.h"

namespace zarn::testing {

class LoopDriver {
 public:
  using Clock = platform::tui::Clock;
  using Cmd = platform::tui::Cmd;
  using Msg = platform::tui::Msg;

  platform::tui::Model* target = nullptr;  // set by the test once its model exists
  Clock::time_point now{};
  bool hold = false;  // background commands wait in `held` until step()
  bool quit = false;
  std::deque<std::function<Msg()>> held;

  void run(const Cmd& c) {
    switch (c.kind()) {
      case Cmd::Kind::None:
        break;
      case Cmd::Kind::Now:
        deliver(c.message());
        break;
      case Cmd::Kind::Timer:
        timers_.push_back(timer{now + c.delay(), c.timer()});
        break;
      case Cmd::Kind::Batch:
        for (const auto& ch : c.children()) run(ch);
        break;
      case Cmd::Kind::Task:
        if (hold) {
          held.push_back(c.task());
        } else {
          deliver(c.task()());
        }
        break;
    }
  }
  void deliver(const Msg& msg) {
    if (!msg) return;
    if (msg.Is<platform::tui::QuitMsg>()) {
      quit = true;
      return;
    }
    run(target->Update(msg));
  }
  void keys(std::initializer_list<const char*> ks) {
    for (const char* k : ks) deliver(platform::tui::KeyFromString(k));
  }
  void type(const std::string& text) {
    for (char ch : text) deliver(platform::tui::KeyMsg::Rune(static_cast<char32_t>(ch)));
  }
  void size(int w, int h) { deliver(platform::tui::WindowSizeMsg{w, h}); }
  // advance moves the virtual clock, firing the timers that fall due in order.
  void advance(std::chrono::milliseconds d) {
    now += d;
    while (true) {
      auto it = std::min_element(timers_.begin(), timers_.end(),
                                 [](const timer& a, const timer& b) { return a.due < b.due; });
      if (it == timers_.end() || it->due > now) break;
      timer t = std::move(*it);
      timers_.erase(it);
      deliver(t.fn(t.due));
    }
  }
  size_t pendingTimers() const { return timers_.size(); }
  // step runs the oldest held command.
  void step() {
    auto t = std::move(held.front());
    held.pop_front();
    deliver(t());
  }

 private:
  struct timer {
    Clock::time_point due;
    std::function<Msg(Clock::time_point)> fn;
  };
  std::vector<timer> timers_;
};

}  // namespace zarn::testing
