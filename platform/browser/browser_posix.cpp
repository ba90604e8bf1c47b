/*
 * Finds xdg-open on PATH, spawns it with the address as its one argument and waits for its exit
 * status. Standard input, output and error go to /dev/null, and a new session cuts it off from the
 * terminal. Only a normal exit with status 0 counts as success.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/browser/browser.h"
#include "platform/process/process.h"

extern char** environ;

namespace zarn::platform::browser {

const Error ErrNoHandler = errors::New("browser: nothing here opens links (xdg-open is not on PATH)");

Status Open(const std::string& url) {
  auto exe = process::LookPath("xdg-open");
  if (!exe) return Fail(ErrNoHandler);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal to read keys from or draw on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // argv needs writable char pointers, so both strings are copied into locals that outlive the
  // spawn.
  std::string prog = *exe;
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (rc != 0) return Failf("browser: start xdg-open: {}", std::strerror(rc));

  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("browser: wait for xdg-open: {}", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Failf("browser: xdg-open exited with status {}", WEXITSTATUS(status));
  return Failf("browser: xdg-open was stopped by signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace zarn::platform::browser
