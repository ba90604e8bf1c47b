/*
 * Reads the clipboard as UTF-16 and converts it to UTF-8, with a background command that tags the
 * result for the asking widget.
 */
#include <windows.h>

#include <string>

#include "platform/tui/clipboard.h"
#include "platform/win/win.h"

namespace zarn::platform::tui {

Result<std::string> ReadClipboard() {
  // Another program may hold the clipboard for a moment.
  bool opened = false;
  // Ten tries with a 20 ms sleep after each failure wait about 200 ms at most.
  for (int i = 0; i < 10 && !(opened = OpenClipboard(nullptr)); i++) Sleep(20);
  if (!opened) return Fail(errors::New("tui: the clipboard is busy"));
  std::string out;
  bool ok = false;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
      // The text is copied while locked; the clipboard owns the handle, so it is unlocked but not
      // freed.
      out = win::Narrow(text);
      ok = true;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  if (!ok) return Fail(errors::New("tui: the clipboard holds no text"));
  return out;
}

Cmd PasteFromClipboard(int target) {
  return Cmd([target]() -> Msg {
    auto text = ReadClipboard();
    if (!text) return ClipboardMsg{target, "", text.error()};
    return ClipboardMsg{target, std::move(*text), Error()};
  });
}

}  // namespace zarn::platform::tui
