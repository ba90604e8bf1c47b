/*
 * Puts a POSIX terminal into raw mode, turns its input, resizes and signals into events, and puts
 * the old mode back on exit or crash. Signal handlers cannot reach the terminal object, so Start
 * copies what they need into globals before installing them. Ordinary signals travel as bytes
 * through a pipe that Wait polls beside the input and the wake pipe. Fatal signals restore the
 * terminal from the globals and then let the process die.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/tui/terminal.h"

namespace zarn::platform::tui {

namespace {

using errors::Errorf;

constexpr int kForwarded[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// State the signal handlers need; only one terminal is active at a time.
int g_sigPipe[2] = {-1, -1};
int g_restoreFd = -1;
struct termios g_saved;
char g_leave[64];
size_t g_leaveLen = 0;
std::atomic<bool> g_active{false};

// The handler does no more than write the signal number to the pipe, since little else may be
// called in a signal context. errno is put back because the interrupted code may be about to read
// it.
void onForwarded(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_sigPipe[1] >= 0) (void)!write(g_sigPipe[1], &b, 1);
  errno = saved;
}

// A crash must not leave the user's shell in raw mode on the alternate screen.
void onFatal(int sig) {
  // The exchange lets one caller do the restoring, and skips it when Restore has already run.
  if (g_active.exchange(false)) {
    (void)!write(g_restoreFd, g_leave, g_leaveLen);
    tcsetattr(g_restoreFd, TCSANOW, &g_saved);
  }
  // With the default action back, the raised signal ends the process, so its parent sees the real
  // cause of death. The signal is blocked while its handler runs and takes effect on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

bool setCloexecNonblock(int fd) {
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, where a
// blocking one would hang.
void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(int in, int out, bool ownIn, bool ownOut) : in_(in), out_(out), ownIn_(ownIn), ownOut_(ownOut) {
    if (pipe(wake_) == 0) {
      setCloexecNonblock(wake_[0]);
      setCloexecNonblock(wake_[1]);
    }
  }
  ~PosixTerminal() override {
    Restore();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    if (ownIn_) close(in_);
    // One descriptor may serve both directions, so it must not be closed twice.
    if (ownOut_ && out_ != in_) close(out_);
  }

  Status Start(const TerminalOptions& opts) override {
    if (started_) return Ok();
    if (tcgetattr(in_, &saved_) != 0) return Failf("tui: reading the terminal mode: {}", std::strerror(errno));
    // The signal pipe belongs to the process and outlives each terminal. A later Start reuses it
    // and drains signals left from the previous run.
    if (g_sigPipe[0] < 0) {
      if (pipe(g_sigPipe) != 0) return Failf("tui: {}", std::strerror(errno));
      setCloexecNonblock(g_sigPipe[0]);
      setCloexecNonblock(g_sigPipe[1]);
    }
    drain(g_sigPipe[0]);

    std::string enter, leave;
    // Each undo step is put in front of the earlier ones, so leave reverses enter: attributes
    // reset, paste mode off, cursor shown, alternate screen left.
    if (opts.altScreen) enter += "\x1b[?1049h", leave = "\x1b[?1049l" + leave;
    enter += "\x1b[?25l";
    leave = "\x1b[?25h" + leave;
    if (opts.bracketedPaste) enter += "\x1b[?2004h", leave = "\x1b[?2004l" + leave;
    leave = "\x1b[0m" + leave;
    leave_ = leave;

    g_saved = saved_;
    g_restoreFd = in_;
    // With both options on, leave is 4 + 8 + 6 + 8 = 26 bytes, well within the 64 of g_leave.
    g_leaveLen = std::min(leave.size(), sizeof g_leave);
    std::memcpy(g_leave, leave.data(), g_leaveLen);

    struct sigaction sa {};
    sa.sa_handler = onForwarded;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kForwarded); i++) sigaction(kForwarded[i], &sa, &oldForwarded_[i]);
    sa.sa_handler = onFatal;
    sa.sa_flags = 0;
    for (size_t i = 0; i < std::size(kFatal); i++) sigaction(kFatal[i], &sa, &oldFatal_[i]);

    struct termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl+C arrives as an input byte instead of raising SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set before the mode changes, because Restore does nothing unless started_ is true and the
    // failure path below relies on it.
    started_ = true;
    g_active = true;
    if (tcsetattr(in_, TCSANOW, &raw) != 0) {
      // Restore makes system calls that can overwrite errno.
      int e = errno;
      Restore();
      return Failf("tui: switching the terminal to raw mode: {}", std::strerror(e));
    }
    auto st = Write(enter + "\x1b[2J\x1b[H");
    if (!st) Restore();
    return st;
  }

  void Restore() override {
    if (!started_) return;
    started_ = false;
    g_active = false;
    (void)Write(leave_);
    tcsetattr(in_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kForwarded); i++) sigaction(kForwarded[i], &oldForwarded_[i], nullptr);
    for (size_t i = 0; i < std::size(kFatal); i++) sigaction(kFatal[i], &oldFatal_[i], nullptr);
  }

  Result<TerminalSize> Size() override {
    struct winsize ws {};
    if (ioctl(out_, TIOCGWINSZ, &ws) != 0 && ioctl(in_, TIOCGWINSZ, &ws) != 0) {
      return Failf("tui: reading the window size: {}", std::strerror(errno));
    }
    return TerminalSize{ws.ws_col, ws.ws_row};
  }

  Status Write(std::string_view s) override {
    while (!s.empty()) {
      ssize_t n = write(out_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // A non-blocking descriptor is full: wait up to 100 ms for room, then try the rest again.
        if (errno == EAGAIN) {
          struct pollfd p {out_, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        return Failf("tui: writing to the terminal: {}", std::strerror(errno));
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<TerminalEvents> Wait(std::optional<Clock::duration> timeout) override {
    TerminalEvents ev;
    struct pollfd fds[3] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {g_sigPipe[0], POLLIN, 0}};
    int ms = -1;
    if (timeout) {
      // Rounding up keeps a 0.3 ms timeout from becoming 0, which would make the caller spin.
      // Negative timeouts become 0, and no timeout leaves -1, which waits without limit.
      auto c = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
      ms = static_cast<int>(std::clamp<long long>(c, 0, 1 << 30));
    }
    int n = poll(fds, 3, ms);
    if (n < 0) {
      // A handler interrupted poll. Its byte stays in the pipe, so the next Wait returns at once
      // with the signal.
      if (errno == EINTR) return ev;
      return Failf("tui: waiting for input: {}", std::strerror(errno));
    }
    if (fds[2].revents & POLLIN) {
      unsigned char buf[64];
      ssize_t got;
      while ((got = read(g_sigPipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; i++) {
          if (buf[i] == SIGWINCH) {
            ev.resized = true;
          } else {
            // Several resizes merge into one flag; of several other signals the last one read is
            // kept.
            ev.signal = buf[i];
          }
        }
      }
    }
    if (fds[1].revents & POLLIN) drain(wake_[0]);
    // A hang-up can come without POLLIN, and the read is what tells remaining input from the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t got = read(in_, buf, sizeof buf);
      if (got > 0) {
        ev.input.assign(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ev.closed = true;
      }
    }
    return ev;
  }

  // The byte stays in the pipe until a Wait drains it, so a Wake sent just before Wait is not
  // lost.
  void Wake() override {
    unsigned char b = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
  }

 private:
  int in_, out_;
  bool ownIn_, ownOut_;
  int wake_[2] = {-1, -1};
  bool started_ = false;
  struct termios saved_ {};
  std::string leave_;
  struct sigaction oldForwarded_[std::size(kForwarded)] {};
  struct sigaction oldFatal_[std::size(kFatal)] {};
};

}  // namespace

Result<std::unique_ptr<Terminal>> OpenTerminal() {
  int in = STDIN_FILENO, out = STDOUT_FILENO;
  bool ownIn = false, ownOut = false;
  int tty = -1;
  if (!isatty(in) || !isatty(out)) {
    tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return Failf("tui: no terminal: {}", std::strerror(errno));
  }
  if (!isatty(in)) in = tty, ownIn = true;
  // When both streams are redirected they share tty, and only the input side owns it.
  if (!isatty(out)) out = tty, ownOut = !ownIn;
  if (tty >= 0 && !ownIn && !ownOut) close(tty);
  return std::unique_ptr<Terminal>(std::make_unique<PosixTerminal>(in, out, ownIn, ownOut));
}

bool HasConsole() {
  if (isatty(STDIN_FILENO)) return true;
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace zarn::platform::tui
