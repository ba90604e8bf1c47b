// The terminal the program draws on. The event loop talks only to this interface; the
// POSIX implementation (termios, SIGWINCH, poll) lives in terminal_posix.cpp and a
// console implementation takes its place on Windows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"

namespace zarn::platform::tui {

struct TerminalOptions {
  bool altScreen = true;
  bool bracketedPaste = true;
};

struct TerminalEvents {
  std::string input;     // bytes typed since the last wait
  bool resized = false;  // the window changed size
  int signal = 0;        // an interrupt or termination request arrived (signal number)
  bool closed = false;   // input reached its end
};

struct TerminalSize {
  int width = 0;
  int height = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Start switches to raw input, hides the cursor and enters the alternate screen.
  virtual Status Start(const TerminalOptions& opts) = 0;
  // Restore undoes Start; safe to call more than once.
  virtual void Restore() = 0;
  virtual Result<TerminalSize> Size() = 0;
  virtual Status Write(std::string_view s) = 0;
  // Wait blocks until input, a resize, a signal, a Wake or the timeout.
  virtual Result<TerminalEvents> Wait(std::optional<Clock::duration> timeout) = 0;
  // Wake makes a blocked Wait return; callable from any thread.
  virtual void Wake() = 0;
};

// OpenTerminal opens the process's interactive terminal (standard input and output when
// they are terminals, else the controlling terminal).
Result<std::unique_ptr<Terminal>> OpenTerminal();

// HasConsole reports whether an interactive terminal is available for input: standard
// input is one, or the controlling terminal can be opened.
bool HasConsole();

}  // namespace zarn::platform::tui
