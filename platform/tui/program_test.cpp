/*
 * Drives the event loop from end to end with a scripted terminal and a model that records the
 * messages it knows as text. Wait hands out queued events one at a time, and certain keys in them
 * make the model return a timer, a batch or a quit, or throw. The tests then check the recorded
 * strings, the output and the returned error. Script and results live in a shared struct, because
 * the terminal itself is moved into the program and destroyed when the run ends.
 */
#include "platform/tui/program.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/tui/key.h"

namespace zarn::platform::tui {
namespace {

// A terminal driven by the test: scripted events, recorded output.
struct FakeShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TerminalEvents> events;
  // A count that stays set until Wait reads it, so a wake that comes before the loop starts
  // waiting is not lost.
  int wakes = 0;
  bool started = false, restored = false;
  std::string written;
  TerminalSize size{80, 24};
};

class FakeTerminal final : public Terminal {
 public:
  explicit FakeTerminal(std::shared_ptr<FakeShared> s) : s_(std::move(s)) {}
  Status Start(const TerminalOptions&) override {
    s_->started = true;
    return Ok();
  }
  void Restore() override {
    // Set only after Start, so the flag shows that a started terminal was restored.
    if (s_->started) s_->restored = true;
  }
  Result<TerminalSize> Size() override { return s_->size; }
  Status Write(std::string_view w) override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->written += w;
    return Ok();
  }
  Result<TerminalEvents> Wait(std::optional<Clock::duration> timeout) override {
    std::unique_lock<std::mutex> l(s_->mu);
    auto ready = [&] { return !s_->events.empty() || s_->wakes > 0; };
    if (timeout) {
      s_->cv.wait_for(l, *timeout, ready);
    } else {
      // A wait without a timeout still comes back after 10 seconds, with an empty event that sends
      // the loop round once more.
      s_->cv.wait_for(l, std::chrono::seconds(10), ready);
    }
    // Wakes merge: three posts before one Wait end only that wait, which is enough because the
    // loop then drains the whole inbox.
    s_->wakes = 0;
    if (s_->events.empty()) return TerminalEvents{};
    auto e = s_->events.front();
    s_->events.pop_front();
    return e;
  }
  void Wake() override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->wakes++;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeShared> s_;
};

TerminalEvents input(std::string bytes) {
  TerminalEvents e;
  e.input = std::move(bytes);
  return e;
}

struct TickedMsg {};
struct DoneMsg {
  int n;
};
struct PingMsg {};

// Records what it is told and reacts to a few keys.
class Recorder : public Model {
 public:
  std::vector<std::string> seen;
  bool quitWhenBothArrive = false;

  Cmd Update(const Msg& msg) override {
    if (auto* w = msg.As<WindowSizeMsg>()) seen.push_back("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
    if (msg.Is<TickedMsg>()) seen.push_back("ticked");
    if (auto* d = msg.As<DoneMsg>()) seen.push_back("done " + std::to_string(d->n));
    if (msg.Is<PingMsg>()) seen.push_back("ping");
    if (auto* k = msg.As<KeyMsg>()) {
      seen.push_back("key " + k->String());
      std::string s = k->String();
      if (s == "q") return Quit();
      if (s == "t") return Tick(std::chrono::milliseconds(20), [](Clock::time_point) { return Msg(TickedMsg{}); });
      if (s == "b") {
        // The sleep makes the second task likely to answer first, so a test cannot count on batch
        // order.
        return Batch(Cmd([] {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       return Msg(DoneMsg{1});
                     }),
                     Cmd([] { return Msg(DoneMsg{2}); }));
      }
      // Thrown on the loop's own thread and caught by Run, whereas the throw for "f" happens on a
      // task thread and comes back as a message.
      if (s == "x") throw std::runtime_error("boom");
      // The return type must be spelled out: a lambda that only throws would deduce void and not
      // convert to a Cmd.
      if (s == "f") return Cmd([]() -> Msg { throw std::runtime_error("task broke"); });
    }
    int arrived = 0;
    // The rfind call with position 0 tests for a prefix, so "done 1" and "done 2" both count.
    for (auto& s : seen) arrived += s == "ticked" || s.rfind("done", 0) == 0;
    // Three arrivals are the tick and the two batched answers; quitting sooner would drop the ones
    // still on their way.
    if (quitWhenBothArrive && arrived == 3) return Quit();
    return {};
  }
  std::string View() const override { return "view " + std::to_string(seen.size()); }
};

TEST(Program, DeliversKeysTimersAndTaskAnswersThenQuits) {
  auto shared = std::make_shared<FakeShared>();
  // Both keys come in one event, so they are queued together and handled before the tick or the
  // answers they cause. That fixes the first three entries.
  shared->events.push_back(input("tb"));
  Recorder m;
  m.quitWhenBothArrive = true;
  ProgramOptions opts;
  opts.terminal = std::make_unique<FakeTerminal>(shared);
  Program p(m, std::move(opts));
  ASSERT_TRUE(p.Run());
  ASSERT_GE(m.seen.size(), 6u);
  EXPECT_EQ(m.seen[0], "size 80x24");
  EXPECT_EQ(m.seen[1], "key t");
  EXPECT_EQ(m.seen[2], "key b");
  std::vector<std::string> rest(m.seen.begin() + 3, m.seen.end());
  // The tick and the two tasks race each other, so their order is removed before comparing.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"done 1", "done 2", "ticked"}));
  EXPECT_TRUE(shared->restored);
  // The first paint follows the first size message, when seen holds one entry.
  EXPECT_NE(shared->written.find("view 1"), std::string::npos);
}

TEST(Program, ResizeAndMessagesFromOtherThreads) {
  auto shared = std::make_shared<FakeShared>();
  TerminalEvents resize;
  resize.resized = true;
  Recorder m;
  ProgramOptions opts;
  opts.terminal = std::make_unique<FakeTerminal>(shared);
  Program p(m, std::move(opts));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> l(shared->mu);
      shared->size = {100, 30};
      // No notify is needed here, since the wake from Send makes Wait look at the events.
      shared->events.push_back(resize);
    }
    // The lock has to be released by now: Send calls Wake, which takes the same mutex, and would
    // deadlock inside the block above.
    p.Send(PingMsg{});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> l(shared->mu);
    shared->events.push_back(input("q"));
    shared->cv.notify_all();
  });
  ASSERT_TRUE(p.Run());
  t.join();
  // The size and the ping may be recorded in either order, so they are searched for instead of
  // indexed.
  EXPECT_NE(std::find(m.seen.begin(), m.seen.end(), "size 100x30"), m.seen.end());
  EXPECT_NE(std::find(m.seen.begin(), m.seen.end(), "ping"), m.seen.end());
  EXPECT_EQ(m.seen.back(), "key q");
}

TEST(Program, EndsWithAnErrorAndRestoresTheTerminal) {
  struct Case {
    TerminalEvents event;
    std::string error;
  };
  TerminalEvents sigint, sigterm, closed;
  sigint.signal = SIGINT;
  sigterm.signal = SIGTERM;
  closed.closed = true;
  // The first three cases fail straight from the event, "x" fails inside Update, and "f" fails a
  // pass later when the task's message arrives.
  Case cases[] = {
      {sigint, "tui: interrupted"},
      {sigterm, "tui: terminated"},
      {closed, "tui: the terminal input was closed"},
      {input("x"), "tui: the program failed: boom"},
      {input("f"), "tui: a background command failed: task broke"},
  };
  for (auto& c : cases) {
    // Fresh state for each case, so restored cannot be left over from the one before.
    auto shared = std::make_shared<FakeShared>();
    shared->events.push_back(c.event);
    Recorder m;
    ProgramOptions opts;
    opts.terminal = std::make_unique<FakeTerminal>(shared);
    Program p(m, std::move(opts));
    auto st = p.Run();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(shared->restored) << c.error;
  }
}

}  // namespace
}  // namespace zarn::platform::tui
