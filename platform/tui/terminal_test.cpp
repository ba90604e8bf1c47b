// The POSIX terminal on a real pseudo-terminal: raw mode while running, and the user's
// mode back afterwards however the program ends.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tui/key.h"
#include "platform/tui/program.h"

namespace zarn::platform::tui {
namespace {

// A small model run in the child process: "q" quits, "a" crashes, and other keys and the window
// size appear in the view, where the parent can look for them.
class Waiter : public Model {
 public:
  Cmd Update(const Msg& msg) override {
    if (auto* k = msg.As<KeyMsg>()) {
      if (k->String() == "q") return Quit();
      if (k->String() == "a") abort();
      last = k->String();
    }
    if (auto* w = msg.As<WindowSizeMsg>()) size = std::to_string(w->width) + "x" + std::to_string(w->height);
    return {};
  }
  std::string View() const override { return "ready " + size + " " + last; }
  std::string size, last;
};

// Reads from the pty master until `want` shows up or five seconds pass.
bool readUntil(int fd, std::string& seen, std::string_view want) {
  // 100 polls of 50 ms give the five seconds. Bytes collect in seen across calls, so text that
  // arrived earlier still matches.
  for (int i = 0; i < 100 && seen.find(want) == std::string::npos; i++) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      // Once the child is gone, the read reports an end or an error, and waiting longer would
      // bring nothing.
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  return seen.find(want) != std::string::npos;
}

TEST(PosixTerminal, RestoresTheTerminalOnQuitSignalAndCrash) {
  enum class End { Quit, Term, Crash };
  for (End end : {End::Quit, End::Term, End::Crash}) {
    int master = -1;
    struct winsize ws {};
    ws.ws_row = 10, ws.ws_col = 40;
    // The child gets the new pseudo-terminal as its standard streams and controlling terminal, so
    // Run opens it as it would a real one.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Waiter m;
      Program p(m);
      auto st = p.Run();
      // _exit keeps the child from running the test framework's exit code. Status 3 stands for
      // ErrTerminated and 4 for other errors.
      _exit(st ? 0 : st.error() == ErrTerminated ? 3 : 4);
    }
    std::string seen;
    ASSERT_TRUE(readUntil(master, seen, "ready 40x10"));
    struct termios t {};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    // The mode belongs to the pseudo-terminal, so the parent can read through the master what the
    // child has set.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "raw while running";
    EXPECT_NE(seen.find("\x1b[?1049h"), std::string::npos);

    // Keys arrive decoded; a resize is reported.
    ASSERT_EQ(write(master, "\x1b[A", 3), 3);
    ASSERT_TRUE(readUntil(master, seen, "ready 40x10 up"));
    ws.ws_col = 50;
    // Changing the size on the master makes the kernel send SIGWINCH to the child.
    ioctl(master, TIOCSWINSZ, &ws);
    ASSERT_TRUE(readUntil(master, seen, "ready 50x10 up"));

    if (end == End::Quit) {
      ASSERT_EQ(write(master, "q", 1), 1);
    } else if (end == End::Term) {
      kill(pid, SIGTERM);
    } else {
      ASSERT_EQ(write(master, "a", 1), 1);
    }
    // Keeps reading so that the child's last output is collected before waitpid; the result is
    // checked below.
    readUntil(master, seen, "\x1b[?1049l");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_TRUE((t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG)) << "mode restored";
    EXPECT_NE(seen.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
    EXPECT_NE(seen.find("\x1b[?1049l"), std::string::npos) << "alternate screen left";
    switch (end) {
      case End::Quit: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0); break;
      case End::Term: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3); break;
      // The crash must still end in SIGABRT, which shows that the fatal handler passes the signal
      // on after restoring.
      case End::Crash: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT); break;
    }
    close(master);
  }
}

}  // namespace
}  // namespace zarn::platform::tui
