/*
 * Starts a program with posix_spawn and waits for its status, either capturing its output through
 * pipes or leaving it the caller's streams. Both ways prepare file actions and hand them to one
 * helper that resolves the program, builds its environment and launches it. The capturing way then
 * serves all three pipes from a single poll loop before it reaps the child.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/errors/text.h"

extern char** environ;

namespace zarn::platform::process {

using errors::Quote;

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

// A name with a slash is tested as it stands and PATH is ignored. Otherwise the first hit in PATH
// order wins; an empty element means the current folder, so PATH "/a::/b" tries /a/x, ./x and /b/x
// for x.
Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Failf("exec: {}: not an executable file", Quote(name));
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    auto colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

namespace {

// Later steps win: extraEnv replaces a value from the base, and unsetEnv removes a name even if
// extraEnv has just set it.
std::vector<std::string> buildEnv(const Options& opts) {
  std::map<std::string, std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : opts.extraEnv) env[k] = v;
  for (auto& k : opts.unsetEnv) env.erase(k);
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer into v's own strings, so v must outlive the result and stay unchanged; the
// final null ends the array for posix_spawn.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives 3; death by signal 9 gives 128 + 9 = 137.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const Options& opts, posix_spawn_file_actions_t* fa) {
  if (argv.empty()) return Failf("exec: no program");
  ZARN_TRY(path, LookPath(argv[0]));
  std::vector<std::string> args = argv, env = buildEnv(opts);
  auto cargs = cstrings(args), cenv = cstrings(env);
  if (!opts.dir.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(fa, opts.dir.c_str());
#endif
  }
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), fa, nullptr, cargs.data(), cenv.data());
  if (rc != 0) return Failf("exec: {}: {}", Quote(argv[0]), std::strerror(rc));
  return pid;
}

}  // namespace

Result<Output> Run(const std::vector<std::string>& argv, const Options& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    return Failf("exec: pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves 0, 1 and 2 open across exec, while the pipe descriptors themselves are
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto pid = spawn(argv, opts, &fa);
  // Our copies of the child's ends must go too: while out[1] or err[1] is open here, the reads
  // below never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return Fail(pid.error());
  }
  // feed input and drain both outputs without blocking on either
  std::string input = opts.stdinText.value_or("");
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    // POLLOUT only promises some room, so a blocking write of a large input could stall while the
    // child waits for us to read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  Output result;
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  // Writing to a child that has closed its input must fail with EPIPE instead of killing us. This
  // is set after spawn, so the child does not inherit it.
  sigaction(SIGPIPE, &ign, &old);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in[1] >= 0) io = n, fds[n++] = {in[1], POLLOUT, 0};
    if (outOpen) oo = n, fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) eo = n, fds[n++] = {err[0], POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (io >= 0 && fds[io].revents) {
      auto w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    char buf[65536];
    for (auto [idx, fd, open, dst] : {std::tuple{oo, out[0], &outOpen, &result.out}, std::tuple{eo, err[0], &errOpen, &result.err}}) {
      // Any bit in revents counts, because a hangup may come without POLLIN; the read then returns
      // 0 and ends that stream.
      if (idx < 0 || !fds[idx].revents) continue;
      auto r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        *open = false;
      }
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
  ::close(out[0]);
  ::close(err[0]);
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = statusCode(status);
  return result;
}

Result<int> RunInherited(const std::vector<std::string>& argv, const Options& opts) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto pid = spawn(argv, opts, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (!pid) return Fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return statusCode(status);
}

int CurrentPID() { return static_cast<int>(::getpid()); }

bool Alive(int pid) {
  // For kill, 0 and negative ids address groups of processes, so they are refused before signal 0
  // probes a single one.
  if (pid <= 0) return false;
  // EPERM: it exists, it just isn't ours to signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace zarn::platform::process
