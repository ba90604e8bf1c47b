/*
 * Runs a model on the calling thread around a mutex-guarded inbox. Keys, window sizes, timer
 * results, task answers and sent messages are queued there; a pass of the loop drains the queue
 * through Update, repaints if needed, then blocks in the terminal's Wait until input, a wake or a
 * deadline. Commands post at once, join a heap of timers, or start a detached thread that shares
 * the inbox.
 */
#include "platform/tui/program.h"

#include <algorithm>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/tui/key.h"
#include "platform/tui/renderer.h"

namespace zarn::platform::tui {

using errors::Errorf;

const Error ErrInterrupted = errors::New("tui: interrupted");
const Error ErrTerminated = errors::New("tui: terminated");

namespace {

// A background command that threw: the run ends with its text.
struct taskFailedMsg {
  std::string what;
};

// How long an unfinished escape sequence may wait for the rest of its bytes.
constexpr auto kEscapeWait = std::chrono::milliseconds(50);

struct timer {
  Clock::time_point due;
  uint64_t seq;
  std::function<Msg(Clock::time_point)> fn;
};
// Reversed on purpose: the standard heap keeps the largest element in front, so this puts the
// earliest due time there. Equal times fall back to seq, the order in which the timers were
// started.
bool later(const timer& a, const timer& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

}  // namespace

// Shared with background tasks, which may outlive the run.
struct Program::State {
  std::mutex mu;
  std::deque<Msg> inbox;
  Terminal* waker = nullptr;

  void Post(Msg m) {
    std::lock_guard<std::mutex> lock(mu);
    inbox.push_back(std::move(m));
    // Waking under the lock keeps the terminal alive during the call, because Run clears this
    // pointer under the same lock before the terminal is destroyed.
    if (waker) waker->Wake();
  }
  std::deque<Msg> Take() {
    std::lock_guard<std::mutex> lock(mu);
    // Swapping the whole queue out lets Update run without the lock; messages posted meanwhile
    // wait for the next Take.
    return std::exchange(inbox, {});
  }
  void SetWaker(Terminal* t) {
    std::lock_guard<std::mutex> lock(mu);
    waker = t;
  }
};

Program::Program(Model& model, ProgramOptions opts)
    : model_(model), opts_(std::move(opts)), state_(std::make_shared<State>()) {}

Program::~Program() = default;

void Program::Send(Msg msg) { state_->Post(std::move(msg)); }

Status Program::Run() {
  std::unique_ptr<Terminal> term = std::move(opts_.terminal);
  if (!term) {
    auto opened = OpenTerminal();
    if (!opened) return Fail(opened.error());
    term = std::move(*opened);
  }
  std::shared_ptr<State> st = state_;
  st->SetWaker(term.get());
  // Declared after term and before Start, so it also covers a failed start and runs while the
  // terminal still exists. Tasks that finish later find no waker and just fill the inbox.
  struct Cleanup {
    Terminal* t;
    State* s;
    ~Cleanup() {
      t->Restore();
      s->SetWaker(nullptr);
    }
  } cleanup{term.get(), st.get()};

  ZARN_CHECK(term->Start(TerminalOptions{opts_.altScreen, opts_.bracketedPaste}));

  Renderer renderer;
  InputParser parser;
  std::vector<timer> timers;
  uint64_t timerSeq = 0;

  std::function<void(const Cmd&)> exec = [&](const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::None:
        break;
      case Cmd::Kind::Now:
        st->Post(cmd.message());
        break;
      case Cmd::Kind::Timer:
        timers.push_back(timer{Clock::now() + cmd.delay(), timerSeq++, cmd.timer()});
        std::push_heap(timers.begin(), timers.end(), later);
        break;
      case Cmd::Kind::Batch:
        for (auto& c : cmd.children()) exec(c);
        break;
      case Cmd::Kind::Task:
        // The thread holds st by value and nothing else of the run. An exception leaving a thread
        // would terminate the process, so it is turned into a message that ends the run.
        std::thread([st, task = cmd.task()] {
          Msg m;
          try {
            m = task();
          } catch (const std::exception& e) {
            m = taskFailedMsg{e.what()};
          } catch (...) {
            m = taskFailedMsg{"unknown failure"};
          }
          if (m) st->Post(std::move(m));
        }).detach();
        break;
    }
  };

  try {
    auto size = term->Size();
    if (!size) return Fail(size.error());
    renderer.Resize(size->width, size->height);
    exec(model_.Init());
    // Posted after Init's command was executed, so a Now message from Init reaches Update before
    // the first size.
    st->Post(WindowSizeMsg{size->width, size->height});

    bool dirty = true;
    Clock::time_point lastInput{};
    while (true) {
      for (Msg& m : st->Take()) {
        if (m.Is<QuitMsg>()) return Ok();
        if (auto* f = m.As<taskFailedMsg>()) return Failf("tui: a background command failed: {}", f->what);
        exec(model_.Update(m));
        dirty = true;
      }
      if (dirty) {
        std::string out = renderer.Render(model_.View());
        if (!out.empty()) ZARN_CHECK(term->Write(out));
        dirty = false;
      }

      std::optional<Clock::duration> timeout;
      auto now = Clock::now();
      // The wait ends at the nearer of the next timer and the escape deadline, and has no limit
      // without either. A timer due in 200 ms and a sequence last fed 10 ms ago give min(200, 40)
      // = 40 ms.
      if (!timers.empty()) timeout = std::max(Clock::duration::zero(), timers.front().due - now);
      if (parser.Pending()) {
        auto left = std::max(Clock::duration::zero(), lastInput + kEscapeWait - now);
        timeout = timeout ? std::min(*timeout, left) : left;
      }
      auto ev = term->Wait(timeout);
      if (!ev) return Fail(ev.error());
      if (ev->signal) return Fail(ev->signal == SIGINT ? ErrInterrupted : ErrTerminated);
      if (ev->resized) {
        auto s = term->Size();
        if (s) {
          renderer.Resize(s->width, s->height);
          st->Post(WindowSizeMsg{s->width, s->height});
          dirty = true;
        }
      }
      now = Clock::now();
      if (!ev->input.empty()) {
        lastInput = now;
        for (auto& k : parser.Feed(ev->input)) st->Post(std::move(k));
      } else if (parser.Pending() && now - lastInput >= kEscapeWait) {
        // No new bytes came within kEscapeWait, so the parser must settle what it holds, such as a
        // lone Escape key.
        for (auto& k : parser.Flush()) st->Post(std::move(k));
      }
      if (ev->closed) return Fail(errors::New("tui: the terminal input was closed"));
      while (!timers.empty() && timers.front().due <= now) {
        std::pop_heap(timers.begin(), timers.end(), later);
        timer t = std::move(timers.back());
        timers.pop_back();
        // The callback gets the time the timer was due, not the later moment at which the loop got
        // to it.
        if (Msg m = t.fn(t.due)) st->Post(std::move(m));
      }
    }
  } catch (const std::exception& e) {
    return Failf("tui: the program failed: {}", e.what());
  }
}

}  // namespace zarn::platform::tui
