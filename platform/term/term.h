// Terminal detection and no-echo reading, with one POSIX and one Windows implementation.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace zarn::platform::term {

// IsTerminal: a terminal, a Windows console, or a Cygwin/MSYS pseudo-terminal.
bool IsTerminal(int fd);
// IsConsole: a real console whose mode can be read (on Windows a Cygwin/MSYS pipe is not one;
// on POSIX every terminal is).
bool IsConsole(int fd);
// NoColor: the NO_COLOR environment variable is set to a non-empty value.
bool NoColor();

struct Size {
  int width = 0;
  int height = 0;
};
// GetSize of the terminal on fd; an error when fd is not a terminal.
Result<Size> GetSize(int fd);

// ConsoleOfOurOwn: we are the only process on our console, which is how Windows starts a
// console program opened from the desktop (the window closes when we exit). Never on POSIX.
bool ConsoleOfOurOwn();

// ReadPassword reads one line from the terminal on fd without echoing it (the newline the
// user typed is not echoed either; callers print their own).
Result<std::string> ReadPassword(int fd);

}  // namespace zarn::platform::term
