/*
 * Reads the clipboard by running the first desktop tool that is installed and succeeds. The paste
 * command wraps that read in a function, so the blocking work happens when the command runs, and
 * its result or error comes back tagged with the widget's id.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/tui/clipboard.h"

namespace zarn::platform::tui {

namespace {

bool onPath(const std::string& exe) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // With "a:b" the passes start at 0 and 2, and the next start, 4, is past the size 3 and ends the
  // loop. Empty entries are skipped.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + exe).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> ReadClipboard() {
  // The desktop's clipboard tools; fixed command lines, no user text in them.
  static const std::pair<const char*, const char*> tools[] = {
      {"wl-paste", "wl-paste --no-newline 2>/dev/null"},
      {"xclip", "xclip -selection clipboard -o 2>/dev/null"},
      {"xsel", "xsel --clipboard --output 2>/dev/null"},
      {"pbpaste", "pbpaste 2>/dev/null"},
  };
  for (auto& [exe, cmd] : tools) {
    if (!onPath(exe)) continue;
    FILE* f = popen(cmd, "r");
    if (!f) continue;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // A non-zero exit drops the partial output and tries the next tool. Success with no output
    // returns an empty string.
    if (pclose(f) == 0) return out;
  }
  return Fail(errors::New("tui: no clipboard is available"));
}

Cmd PasteFromClipboard(int target) {
  return Cmd([target]() -> Msg {
    auto text = ReadClipboard();
    if (!text) return ClipboardMsg{target, "", text.error()};
    return ClipboardMsg{target, std::move(*text), Error()};
  });
}

}  // namespace zarn::platform::tui
