/*
 * Moves bytes between the program and its standard streams, with a separate path for Windows
 * consoles. There, output is gathered until its characters are whole, converted to UTF-16 and
 * written in pieces; files and pipes get the bytes unchanged. Arguments switches the Windows
 * streams to binary mode, so it has to run before the first input or output for that to cover
 * everything.
 */
#include "platform/io/io.h"

#include <cerrno>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/win/win.h"
#else
#include <unistd.h>
#endif

namespace zarn::platform::io {

// For "a\xE4\xB8" the last byte is a continuation, and the one before it is a lead that needs 3
// bytes with only 2 present, so the result is 3 - 2 = 1.
size_t CompleteUTF8(std::string_view s) {
  // Look back at most three bytes for the lead byte of an unfinished sequence.
  for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    size_t need = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.size() - back : s.size();
  }
  // Reached for empty text or when the bytes looked at are all continuations: they end a whole
  // four-byte character or are strays, and neither is worth waiting for.
  return s.size();
}

#ifdef _WIN32
namespace {

// Guards the list below, which holds each console's mode from before the change and also marks the
// handles already set up.
std::mutex g_consoleMu;
std::vector<std::pair<HANDLE, DWORD>> g_consoleModes;

void restoreConsoles() {
  std::lock_guard lock(g_consoleMu);
  for (auto [h, mode] : g_consoleModes) SetConsoleMode(h, mode);
}

// consoleOf is the console behind fd, with escape sequences turned on the first time (and
// the mode it had put back when the program ends), or null when fd is no console.
HANDLE consoleOf(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  // GetConsoleMode fails on files and pipes, which sends their output down the plain byte path.
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return nullptr;
  std::lock_guard lock(g_consoleMu);
  for (auto& [seen, _] : g_consoleModes) {
    if (seen == h) return h;
  }
  // Must come before the entry is added: the empty list is what makes the exit handler register
  // just once.
  if (g_consoleModes.empty()) std::atexit(restoreConsoles);
  g_consoleModes.emplace_back(h, mode);
  SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return h;
}

}  // namespace
#endif

Status FdWriter::Write(std::string_view s) {
#ifdef _WIN32
  if (HANDLE console = consoleOf(fd_)) {
    // After "caf\xC3" only "caf" goes out and the lead byte stays here; a following "\xA9"
    // completes the é.
    pending_.append(s);
    size_t whole = CompleteUTF8(pending_);
    std::wstring text = win::Widen(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    for (size_t at = 0; at < text.size();) {
      DWORD n = 0;
      // The guard chunk > 1 keeps the surrogate step from shrinking a piece to nothing, so the
      // loop moves on.
      size_t chunk = std::min<size_t>(text.size() - at, 16384);
      // Never end a piece between the two halves of a surrogate pair.
      if (chunk > 1 && at + chunk < text.size() && IS_HIGH_SURROGATE(text[at + chunk - 1])) chunk--;
      if (!WriteConsoleW(console, text.data() + at, static_cast<DWORD>(chunk), &n, nullptr) || n == 0)
        return Failf("write: {}", win::Message(GetLastError()));
      at += n;
    }
    return {};
  }
#endif
  while (!s.empty()) {
#ifdef _WIN32
    auto n = ::_write(fd_, s.data(), static_cast<unsigned>(s.size()));
#else
    auto n = ::write(fd_, s.data(), s.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    // A short write drops only what was taken, and the loop sends the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> FdReader::Read(size_t n) {
  std::string buf(n, '\0');
  for (;;) {
#ifdef _WIN32
    auto got = ::_read(fd_, buf.data(), static_cast<unsigned>(n));
#else
    auto got = ::read(fd_, buf.data(), n);
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    // Zero bytes read gives the empty string that Reader defines as end of input.
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  for (int fd = 0; fd <= 2; fd++) _setmode(fd, _O_BINARY);
  int n = 0;
  // If the split fails, control falls through to argv as the runtime passed it.
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(win::Narrow(wide[i]));
    LocalFree(wide);
    return out;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

Writer& Stdout() {
  // One shared instance, so a character split between two callers' writes still meets in the same
  // pending_.
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}
Reader& Stdin() {
  static FdReader r(0);
  return r;
}

// Reads a byte at a time so that nothing after the newline is taken from the reader. "ab\r\n"
// gives "ab", and a lone "\n" gives an empty line, which any keeps apart from end of input.
Result<std::optional<std::string>> ReadLine(Reader& r) {
  std::string line;
  bool any = false;
  for (;;) {
    auto b = r.Read(1);
    if (!b) return Fail(b.error());
    if (b->empty()) break;
    any = true;
    if ((*b)[0] == '\n') break;
    line += *b;
  }
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

}  // namespace zarn::platform::io
