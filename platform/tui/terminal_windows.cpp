// The Windows console: raw input with virtual-terminal key sequences, virtual-terminal output,
// window-size events, Ctrl+C as a signal, and the console's modes put back on every way out
// (Restore, destruction, a console close, a crash).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "platform/tui/terminal.h"
#include "platform/win/win.h"

namespace zarn::platform::tui {

namespace {

using win::Handle;

// What the control handler and the crash filter need; one terminal is active at a time.
HANDLE g_in = nullptr, g_out = nullptr;
DWORD g_inMode = 0, g_outMode = 0;
UINT g_outCP = 0;
// An event and a number stand in for a signal pipe: the handler stores the number, then sets the
// event that Wait watches.
HANDLE g_signal = nullptr;
std::atomic<int> g_lastSignal{0};
std::atomic<bool> g_active{false};
char g_leave[64];
DWORD g_leaveLen = 0;
LPTOP_LEVEL_EXCEPTION_FILTER g_oldFilter = nullptr;

// Called from Restore, the control handler and the crash filter. The exchange lets the first
// caller do the work and makes the others return.
void restoreConsole() {
  if (!g_active.exchange(false)) return;
  DWORD n;
  // The leave sequence goes out while virtual-terminal processing is still on; with the old mode
  // back first, it could show up as plain text.
  WriteFile(g_out, g_leave, g_leaveLen, &n, nullptr);
  SetConsoleMode(g_in, g_inMode);
  SetConsoleMode(g_out, g_outMode);
  SetConsoleOutputCP(g_outCP);
}

// Windows runs this on a thread of its own, hence the atomics. With processed input off, Ctrl+C at
// the keyboard arrives as a key, while Ctrl+Break still comes here.
BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Stored before the event is set, so the woken thread finds the number.
      g_lastSignal = SIGINT;
      SetEvent(g_signal);
      return TRUE;
    default:
      // The window is closing or the session ends: we are stopped right after this returns.
      restoreConsole();
      return FALSE;
  }
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  restoreConsole();
  // Hands the crash on to the filter that was installed before, or to the system's default
  // handling.
  return g_oldFilter ? g_oldFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

class ConsoleTerminal final : public Terminal {
 public:
  // ownIn and ownOut hold consoles opened for this object and stay empty when the standard handles
  // serve. All input and output goes through in_ and out_.
  ConsoleTerminal(Handle in, Handle out, HANDLE stdIn, HANDLE stdOut)
      : ownIn_(std::move(in)), ownOut_(std::move(out)), in_(stdIn), out_(stdOut) {
    wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Shared by the process because the control handler has no object to reach. Both events reset
    // themselves when a wait picks them, so one set wakes one Wait.
    if (!g_signal) g_signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~ConsoleTerminal() override { Restore(); }

  Status Start(const TerminalOptions& opts) override {
    if (started_) return Ok();
    if (!GetConsoleMode(in_, &g_inMode) || !GetConsoleMode(out_, &g_outMode)) {
      return Failf("tui: reading the console mode: {}", win::Message(GetLastError()));
    }
    // The globals must be filled before the handler and filter are installed, since both restore
    // from them.
    g_in = in_;
    g_out = out_;
    g_outCP = GetConsoleOutputCP();
    std::string enter, leave;
    if (opts.altScreen) enter += "\x1b[?1049h", leave = "\x1b[?1049l" + leave;
    enter += "\x1b[?25l";
    leave = "\x1b[?25h" + leave;
    if (opts.bracketedPaste) enter += "\x1b[?2004h", leave = "\x1b[?2004l" + leave;
    leave = "\x1b[0m" + leave;
    g_leaveLen = static_cast<DWORD>(std::min(leave.size(), sizeof g_leave));
    std::copy_n(leave.data(), g_leaveLen, g_leave);
    // Drops a Ctrl+C left over from an earlier run.
    ResetEvent(g_signal);
    SetConsoleCtrlHandler(onControl, TRUE);
    g_oldFilter = SetUnhandledExceptionFilter(onCrash);
    // Set before the modes change, so that Restore undoes a half-finished switch when one of the
    // two calls fails.
    started_ = true;
    g_active = true;
    // No line editing, echo or Ctrl+C processing: keys arrive as the sequences a terminal sends.
    DWORD in = ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
    // Adds to the user's output flags instead of replacing them. With automatic return off, a
    // newline moves down without going back to the first column.
    DWORD out = g_outMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
    if (!SetConsoleMode(in_, in) || !SetConsoleMode(out_, out)) {
      // Read before Restore, whose own calls can change the last error.
      DWORD e = GetLastError();
      Restore();
      return Failf("tui: switching the console to raw mode: {}", win::Message(e));
    }
    // Write passes bytes through unchanged, so the console has to read them as UTF-8.
    SetConsoleOutputCP(CP_UTF8);
    auto st = Write(enter + "\x1b[2J\x1b[H");
    if (!st) Restore();
    return st;
  }

  void Restore() override {
    if (!started_) return;
    started_ = false;
    restoreConsole();
    SetConsoleCtrlHandler(onControl, FALSE);
    // Put back after the console is restored, so a crash during that step still reaches onCrash.
    SetUnhandledExceptionFilter(g_oldFilter);
  }

  Result<TerminalSize> Size() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) {
      return Failf("tui: reading the window size: {}", win::Message(GetLastError()));
    }
    // The window's edges are inclusive: Left 0 and Right 119 make 120 columns. The buffer may be
    // far taller than the window, so its size is not used.
    return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  Status Write(std::string_view s) override {
    while (!s.empty()) {
      DWORD n = 0;
      // Chunks of at most 1 MiB keep the length within a DWORD; the loop sends the rest.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(s.size(), 1 << 20));
      if (!WriteFile(out_, s.data(), chunk, &n, nullptr)) {
        return Failf("tui: writing to the console: {}", win::Message(GetLastError()));
      }
      s.remove_prefix(n);
    }
    return Ok();
  }

  Result<TerminalEvents> Wait(std::optional<Clock::duration> timeout) override {
    TerminalEvents ev;
    DWORD ms = INFINITE;
    if (timeout) {
      // Rounds up so that a fraction of a millisecond does not turn into a busy loop, and treats a
      // negative timeout as zero.
      auto c = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
      ms = static_cast<DWORD>(std::clamp<long long>(c, 0, 1 << 30));
    }
    // When several handles are ready, the lowest index is reported: input before wake before
    // signal. The events not picked stay set for a later Wait.
    HANDLE waits[3] = {in_, wake_.get(), g_signal};
    DWORD r = WaitForMultipleObjects(3, waits, FALSE, ms);
    if (r == WAIT_FAILED) return Failf("tui: waiting for input: {}", win::Message(GetLastError()));
    if (r == WAIT_OBJECT_0 + 2) ev.signal = g_lastSignal.exchange(0);
    if (r != WAIT_OBJECT_0) return ev;
    DWORD pending = 0;
    // ReadConsoleInputW blocks on an empty queue, so the count is checked first.
    if (!GetNumberOfConsoleInputEvents(in_, &pending) || pending == 0) return ev;
    // Takes at most 512 records. The rest keep the input handle signalled, so the next Wait
    // returns at once.
    std::vector<INPUT_RECORD> records(std::min<DWORD>(pending, 512));
    DWORD got = 0;
    if (!ReadConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()), &got)) {
      ev.closed = true;
      return ev;
    }
    // Text is gathered as UTF-16 first so a surrogate pair split over two records joins up.
    std::wstring text;
    for (DWORD i = 0; i < got; i++) {
      const auto& rec = records[i];
      if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) ev.resized = true;
      // Key releases are skipped, or each key would count twice.
      if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
      wchar_t c = rec.Event.KeyEvent.uChar.UnicodeChar;
      // Keys without a character, such as Shift alone, add no text.
      if (c == 0) continue;
      // A held key can arrive as one record with a repeat count; a count of 0 is taken as 1.
      text.append(std::max<WORD>(rec.Event.KeyEvent.wRepeatCount, 1), c);
    }
    ev.input = win::Narrow(text);
    return ev;
  }

  void Wake() override { SetEvent(wake_.get()); }

 private:
  Handle ownIn_, ownOut_;
  HANDLE in_, out_;
  Handle wake_;
  bool started_ = false;
};

// GetConsoleMode fails for files and pipes, which is how redirection is noticed.
bool isConsole(HANDLE h) {
  DWORD mode;
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// CONIN$ and CONOUT$ reach the attached console even when the standard handles are redirected.
Handle openConsole(const wchar_t* name) {
  return Handle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
}

}  // namespace

Result<std::unique_ptr<Terminal>> OpenTerminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  Handle ownIn, ownOut;
  if (!isConsole(in)) {
    ownIn = openConsole(L"CONIN$");
    if (!isConsole(ownIn.get())) return Failf("tui: no console: {}", win::Message(GetLastError()));
    in = ownIn.get();
  }
  if (!isConsole(out)) {
    ownOut = openConsole(L"CONOUT$");
    if (!isConsole(ownOut.get())) return Failf("tui: no console: {}", win::Message(GetLastError()));
    out = ownOut.get();
  }
  // The raw handles were taken before the owners are moved, and they stay valid while the terminal
  // holds those owners.
  return std::unique_ptr<Terminal>(std::make_unique<ConsoleTerminal>(std::move(ownIn), std::move(ownOut), in, out));
}

bool HasConsole() {
  if (isConsole(GetStdHandle(STD_INPUT_HANDLE))) return true;
  // The temporary handle lasts until isConsole has returned.
  return isConsole(openConsole(L"CONIN$").get());
}

}  // namespace zarn::platform::tui
