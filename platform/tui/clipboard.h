// The system clipboard, read by the text widgets' paste key.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"

namespace zarn::platform::tui {

Result<std::string> ReadClipboard();

// ClipboardMsg carries the clipboard text to the widget that asked for it.
struct ClipboardMsg {
  int target = 0;  // cursor id of the asking widget
  std::string text;
  Error err;
};

// PasteFromClipboard reads the clipboard in the background for the widget `target`.
Cmd PasteFromClipboard(int target);

}  // namespace zarn::platform::tui
