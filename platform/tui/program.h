// The event loop. One loop runs on the calling task and owns the model: it hands the
// model one message at a time (keys, window sizes, timer ticks, the answers of
// background commands), starts the command the update returns, and repaints the view.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"
#include "platform/tui/terminal.h"

namespace zarn::platform::tui {

// Model is the program's state with its update and view functions. Update changes the
// state in place for one message and returns the command to run next (or none).
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  bool altScreen = true;
  bool bracketedPaste = true;
  // The terminal to run on; the process's own when empty.
  std::unique_ptr<Terminal> terminal;
};

// The run ends with these when the process is asked to stop from outside.
extern const Error ErrInterrupted;
extern const Error ErrTerminated;

class Program {
 public:
  explicit Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Run runs the loop until a QuitMsg arrives. The terminal is restored on every way out.
  Status Run();
  // Send delivers a message to the model from any thread.
  void Send(Msg msg);

 private:
  struct State;
  Model& model_;
  ProgramOptions opts_;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::platform::tui
