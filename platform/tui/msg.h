// Messages and commands of the event loop.
//
// A Msg is any value; the update function asks for the types it knows with As<T>().
// A Cmd is work the loop starts on the model's behalf: a background task that answers
// with one message, a timer, an immediate message, or a batch of those.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zarn::platform::tui {

class Cmd;

class Msg {
 public:
  Msg() = default;
  // A command is not a message: passing one here is a mistake the compiler should catch.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg> &&
                                                    !std::is_same_v<std::decay_t<T>, Cmd>>>
  Msg(T value)  // NOLINT: any value is a message
      : type_(typeid(std::decay_t<T>)), value_(std::make_shared<const std::decay_t<T>>(std::move(value))) {}

  explicit operator bool() const { return value_ != nullptr; }
  template <typename T>
  const T* As() const {
    return value_ && type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::type_index type_ = typeid(void);
  std::shared_ptr<const void> value_;
};

using Clock = std::chrono::steady_clock;

class Cmd {
 public:
  enum class Kind { None, Task, Timer, Now, Batch };

  Cmd() = default;
  // A background task: runs on its own thread; its result is delivered to the update
  // function. An empty result delivers nothing. The function must own copies of what
  // it uses: the model may change while it runs.
  Cmd(std::function<Msg()> task);  // NOLINT: a function is a command
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cmd> &&
                                                    !std::is_same_v<std::decay_t<F>, std::function<Msg()>> &&
                                                    std::is_invocable_r_v<Msg, F&>>>
  Cmd(F task)  // NOLINT
      : Cmd(std::function<Msg()>(std::move(task))) {}

  // Now delivers msg on the loop without starting a task.
  static Cmd Now(Msg msg);

  explicit operator bool() const { return kind_ != Kind::None; }
  Kind kind() const { return kind_; }
  const std::function<Msg()>& task() const { return task_; }
  const std::function<Msg(Clock::time_point)>& timer() const { return timer_; }
  Clock::duration delay() const { return delay_; }
  const Msg& message() const { return msg_; }
  const std::vector<Cmd>& children() const { return children_; }

 private:
  friend Cmd Tick(Clock::duration, std::function<Msg(Clock::time_point)>);
  friend Cmd Batch(std::vector<Cmd>);

  Kind kind_ = Kind::None;
  std::function<Msg()> task_;
  std::function<Msg(Clock::time_point)> timer_;
  Clock::duration delay_{};
  Msg msg_;
  std::vector<Cmd> children_;
};

// Tick fires once after d; fn builds the message on the loop from the firing time.
Cmd Tick(Clock::duration d, std::function<Msg(Clock::time_point)> fn);

// Batch runs several commands at once; empty ones are dropped.
Cmd Batch(std::vector<Cmd> cmds);
template <typename... C>
Cmd Batch(C... cmds) {
  return Batch(std::vector<Cmd>{std::move(cmds)...});
}

// QuitMsg ends the program; Quit is the command that sends it.
struct QuitMsg {};
Cmd Quit();

// WindowSizeMsg reports the terminal size in cells, at start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

}  // namespace zarn::platform::tui
