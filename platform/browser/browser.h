// Opening a web address with the system's URL handler (xdg-open on POSIX desktops, the shell's
// association on Windows). The address travels as one argument, never through a shell.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace zarn::platform::browser {

// ErrNoHandler: nothing on this system opens links.
extern const Error ErrNoHandler;

// Open starts the handler for url and waits until the handler has handed it on (not until
// the page is closed), so a handler that fails is reported. The handler gets no terminal:
// a text-mode browser must not fight a full-screen program for it.
Status Open(const std::string& url);

}  // namespace zarn::platform::browser
