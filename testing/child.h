// Runs part of a test in a forked child, for what the test process itself can't be: an
// unprivileged user (root reads every file) or a process without a controlling terminal
// (a test started from a shell has one).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace zarn::testing {

struct ChildOptions {
  // As root, become nobody (uid and gid 65534, no supplementary groups) first.
  bool unprivileged = false;
  // Start a new session (no controlling terminal) with standard input and output on /dev/null.
  bool newSession = false;
};

// InChild runs f in a child and returns the text it returned; nothing when the child could
// not be set up as asked or did not finish normally.
inline std::optional<std::string> InChild(const std::function<std::string()>& f, ChildOptions o) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (o.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    if (o.newSession) {
      int null = open("/dev/null", O_RDWR);
      if (setsid() < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) _exit(3);
    }
    std::string out = f();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace zarn::testing
