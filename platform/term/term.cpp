/*
 * Tells terminals from other descriptors, measures them and reads a line with echo off, once
 * through the Windows console API and once through POSIX calls. Both password readers keep one
 * order: save the mode, switch echo off, read up to the newline, put the saved mode back. The
 * Windows reader shares the saved mode with a Ctrl+C handler through two globals, so two such
 * reads must not overlap.
 */
#include "platform/term/term.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/win/win.h"
#else
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace zarn::platform::term {

bool NoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

#ifdef _WIN32

namespace {
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Cygwin and MSYS terminals are named pipes called \msys-XXXX-ptyN-from-master or
// \cygwin-XXXX-ptyN-to-master.
bool isCygwinPty(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  struct {
    DWORD len;
    WCHAR name[MAX_PATH];
  } info{};
  if (!GetFileInformationByHandleEx(h, FileNameInfo, &info, sizeof info)) return false;
  // The length is in bytes and the name need not end in a null, so the character count is
  // computed: 40 bytes are 20 characters.
  std::wstring name(info.name, info.len / sizeof(WCHAR));
  bool prefix = name.rfind(L"\\msys-", 0) == 0 || name.rfind(L"\\cygwin-", 0) == 0;
  return prefix && name.find(L"-pty") != std::wstring::npos && name.find(L"-master") != std::wstring::npos;
}
}  // namespace

bool IsConsole(int fd) {
  DWORD mode;
  return GetConsoleMode(handleOf(fd), &mode) != 0;
}

bool IsTerminal(int fd) { return IsConsole(fd) || isCygwinPty(handleOf(fd)); }

bool ConsoleOfOurOwn() {
  DWORD pids[2];
  // The call returns the number of attached processes even when it exceeds the two slots, and 0 on
  // failure, so 1 means this process alone.
  return GetConsoleProcessList(pids, 2) == 1;
}

Result<Size> GetSize(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(handleOf(fd), &info)) return Failf("term: not a console");
  // Window edges are inclusive, hence the + 1: columns 0 to 79 give a width of 80.
  return Size{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

// What a Ctrl+C during the read must put back before the process ends.
static HANDLE g_passwordConsole = nullptr;
static DWORD g_passwordMode = 0;

static BOOL WINAPI restoreEcho(DWORD) {
  SetConsoleMode(g_passwordConsole, g_passwordMode);
  return FALSE;  // the default handler then ends the process
}

// The line is read as UTF-16 from the console, so it arrives as UTF-8 whatever the code page.
Result<std::string> ReadPassword(int fd) {
  HANDLE h = handleOf(fd);
  DWORD mode;
  if (!GetConsoleMode(h, &mode)) return Failf("term: not a console");
  g_passwordConsole = h;
  g_passwordMode = mode;
  // The handler receives no context, so both globals must be set before it is registered.
  SetConsoleCtrlHandler(restoreEcho, TRUE);
  SetConsoleMode(h, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT);
  std::wstring line;
  wchar_t c;
  DWORD n;
  while (ReadConsoleW(h, &c, 1, &n, nullptr) && n == 1 && c != L'\n') {
    if (c != L'\r') line.push_back(c);
  }
  SetConsoleMode(h, mode);
  SetConsoleCtrlHandler(restoreEcho, FALSE);
  return win::Narrow(line);
}

#else

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }
bool IsConsole(int fd) { return ::isatty(fd) == 1; }
bool ConsoleOfOurOwn() { return false; }

Result<Size> GetSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Failf("term: {}", std::strerror(errno));
  return Size{ws.ws_col, ws.ws_row};
}

Result<std::string> ReadPassword(int fd) {
  struct termios old {};
  if (::tcgetattr(fd, &old) != 0) return Failf("term: {}", std::strerror(errno));
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  // Enter sends a carriage return; ICRNL turns it into the newline that completes the line and
  // ends the loop below, even if the terminal had this translation off.
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Failf("term: {}", std::strerror(errno));
  std::string line;
  Error err;
  for (;;) {
    char c;
    auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the terminal is restored, because tcsetattr may change errno.
      err = errors::Errorf("term: {}", std::strerror(errno));
      break;
    }
    if (n == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &old);
  if (err) return Fail(err);
  return line;
}

#endif

}  // namespace zarn::platform::term
