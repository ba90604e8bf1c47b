// One command on one host over SSH.
#include <libssh/libssh.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "cli/remote/remote.h"
#include "platform/fsutil/fsutil.h"
#include "platform/net/dial.h"
#include "platform/sshagent/sshagent.h"

namespace zarn::cli::remote {

namespace {

namespace fs = std::filesystem;

// Disconnecting comes first because ssh_free releases the session that ssh_disconnect works on.
struct sessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
// A channel belongs to its session. Run declares the channel after the session, so it is destroyed
// first, while the session still exists.
struct channelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct keyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, sessionFree>;
using Channel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, channelFree>;
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, keyFree>;

// The text is copied because libssh keeps it inside the session, which is freed when Run returns.
std::string lastError(ssh_session s) {
  std::string e = ssh_get_error(s);
  return e.empty() ? "unknown error" : e;
}

// A failure on our side gets status 255, as the ssh program does. The result is built afresh, so
// output gathered before the failure is not in it.
CommandResult failed(const std::string& host, std::string err) {
  CommandResult r;
  r.Host = host;
  r.ExitCode = 255;
  r.Error = std::move(err);
  return r;
}

// An authentication method, tried in order until one is accepted.
struct method {
  // Named in the error that lists the attempted methods.
  std::string name;
  Key key;               // publickey from a file
  std::string agent;     // publickey through this agent socket
  std::string password;  // password, then keyboard-interactive
};

// Looks at the key first, then the agent, and takes anything else for a password, so each method
// fills in just one of the three.
int tryMethod(ssh_session s, const method& m) {
  if (m.key) return ssh_userauth_publickey(s, nullptr, m.key.get());
  if (!m.agent.empty()) {
    return platform::sshagent::Authenticate(s, m.agent);
  }
  int rc = ssh_userauth_password(s, nullptr, m.password.c_str());
  // A refusal goes on to keyboard-interactive, since some servers take passwords only that way. A
  // session error ends the attempt.
  if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
  rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // Every prompt of every round gets the same password. The limit of eight stops a server that
  // keeps asking; rc is then still SSH_AUTH_INFO, which the caller counts as not accepted.
  for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 8; rounds++) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; i++) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), m.password.c_str());
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

}  // namespace

// Errors are reported in the CommandResult, never thrown on purpose or returned apart. Local
// checks (agent, user, key file, known_hosts) come before the dial, so a bad setup fails without
// touching the network. Cancellation is looked at while dialling, before each authentication
// method and on each round of the read loop.
CommandResult NativeRunner::Run(const Context& ctx, const Target& target, const std::string& command,
                                const SSHOptions& in) const {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  const std::string& host = target.Host;
  SSHOptions opts = in;
  auto home = platform::fsutil::HomeDir();
  std::string homeDir = home ? *home : std::string();

  // 1. Only IdentityAgent comes from the OpenSSH configuration.
  if (opts.UseAgent && opts.AgentSocket.empty()) {
    // The user's file is listed ahead of the system one, and is left out when there is no home
    // directory.
    std::vector<std::string> files;
    if (!homeDir.empty()) files.push_back(platform::fsutil::TextOf(platform::fsutil::PathOf(homeDir) / ".ssh" / "config"));
    files.push_back(platform::fsutil::SSHSystemConfig());
    auto agent = IdentityAgent(host, opts.User, homeDir, files);
    if (!agent) return failed(host, "read ssh config IdentityAgent: " + agent.error().message());
    std::string lowered = *agent;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "none" in any letter case turns the agent off. An empty answer leaves AgentSocket empty, and
    // the candidates below decide.
    if (lowered == "none") opts.UseAgent = false;
    else if (!agent->empty()) opts.AgentSocket = *agent;
  }

  // 2. Who we are and how we prove it.
  if (opts.User.empty()) return failed(host, "ssh user is required");
  if (opts.Timeout.count() == 0) opts.Timeout = std::chrono::seconds(30);
  // The order of adding is the order of trying: identity file, agent, password.
  std::vector<method> methods;
  if (!opts.IdentityFile.empty()) {
    std::string path = ExpandHome(opts.IdentityFile, homeDir);
    auto text = platform::fsutil::ReadFile(path);
    if (!text) return failed(host, "read ssh identity file: " + text.error().message());
    ssh_key key = nullptr;
    // No passphrase and no callback are given, so an encrypted key fails here and does not prompt.
    if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key) {
      return failed(host, "parse ssh identity file: the key could not be read (a passphrase-protected key can't "
                          "be used here)");
    }
    methods.push_back(method{"publickey", Key(key), "", ""});
  }
  if (opts.UseAgent && platform::sshagent::Supported()) {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    for (const auto& sock : AgentCandidates(opts.AgentSocket, env ? env : "", homeDir)) {
      // Just the first socket that answers is used; later candidates are not tried even if that
      // agent's keys are refused.
      if (platform::net::LocalSocketAccepts(sock)) {
        methods.push_back(method{"publickey", nullptr, sock, ""});
        break;
      }
    }
  }
  if (!opts.Password.empty()) methods.push_back(method{"password", nullptr, "", opts.Password});
  if (methods.empty()) return failed(host, "no SSH authentication method configured");
  std::string knownHosts;
  if (opts.VerifyHost) {
    if (homeDir.empty()) {
      return failed(host, "locate home directory: " + (home ? std::string("no home directory") : home.error().message()));
    }
    knownHosts = platform::fsutil::TextOf(platform::fsutil::PathOf(homeDir) / ".ssh" / "known_hosts");
    // The content is not used here: the read makes a missing or unreadable file fail before the
    // dial. libssh reads the file itself later.
    if (auto st = platform::fsutil::ReadFile(knownHosts); !st) {
      return failed(host, "load known_hosts: " + st.error().message());
    }
  }

  // 3-4. Connect, shake hands, check the host key.
  auto cancelled = [&ctx] { return ctx.Done(); };
  auto sock = platform::net::DialTCP(host, opts.Port, opts.Timeout, cancelled);
  if (!sock) return failed(host, "dial ssh: " + sock.error().message());
  auto fd = sock->Duplicate();  // the library closes the handle it is given
  if (!fd) return failed(host, "dial ssh: " + fd.error().message());
  Session s(ssh_new());
  if (!s) return failed(host, "ssh handshake: out of memory");
  bool no = false;
  // Whole seconds, at least one: 1500 ms becomes 1, and 200 ms would become 0 but is raised to 1.
  long secs = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count()));
  socket_t raw = static_cast<socket_t>(*fd);
  // Must be set before ssh_connect, which would otherwise read the OpenSSH configuration and could
  // change the host, user or keys chosen above.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &opts.Port);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, opts.User.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &secs);
  // libssh talks over the socket already dialled and does not open its own.
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &raw);
  if (opts.VerifyHost) {
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
    // The global list points at the same file, so the system-wide known hosts are not consulted.
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str());
  }
  if (ssh_connect(s.get()) != SSH_OK) return failed(host, "ssh handshake: " + lastError(s.get()));
  if (opts.VerifyHost) {
    // Only a matching key goes on. OTHER means the host is known by a key of another type, and is
    // refused like a changed key. An unknown host is refused too, without asking or adding it.
    switch (ssh_session_is_known_server(s.get())) {
      case SSH_KNOWN_HOSTS_OK: break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        return failed(host, "ssh handshake: the host key of " + HostPort(host, opts.Port) +
                                " does not match the one in known_hosts");
      case SSH_KNOWN_HOSTS_ERROR:
        return failed(host, "ssh handshake: " + lastError(s.get()));
      default:
        return failed(host, "ssh handshake: the host key of " + HostPort(host, opts.Port) + " is not in known_hosts");
    }
  }
  std::string tried;
  bool in = false;
  for (const auto& m : methods) {
    if (ctx.Done()) return failed(host, "ssh handshake: " + ctx.Err().message());
    tried += (tried.empty() ? "" : " ") + m.name;
    // Partial success is not enough, but the loop then goes on, so a server that wants a key and
    // then a password can be satisfied by the next method.
    if (tryMethod(s.get(), m) == SSH_AUTH_SUCCESS) {
      in = true;
      break;
    }
  }
  if (!in) return failed(host, "ssh handshake: unable to authenticate, attempted methods [" + tried + "]");

  // 5. One session, one command, no terminal, no input.
  Channel ch(ssh_channel_new(s.get()));
  if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) {
    return failed(host, "new ssh session: " + lastError(s.get()));
  }
  if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK) return failed(host, lastError(s.get()));
  // A command that reads standard input sees its end at once and does not wait.
  ssh_channel_send_eof(ch.get());
  CommandResult r;
  r.Host = host;
  char buf[16384];
  // Each round waits up to 100 ms for standard output, then drains standard error without waiting.
  // Both must be read, or a command that fills one stream's window would stall. The short wait
  // also lets a cancellation be noticed soon.
  for (;;) {
    if (ctx.Done()) {
      // Unlike failed, this keeps the output read so far.
      r.ExitCode = 255;
      r.Error = ctx.Err().message();
      return r;
    }
    int n = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 0, 100);
    if (n == SSH_ERROR) return failed(host, lastError(s.get()));
    if (n > 0) r.Stdout.append(buf, static_cast<size_t>(n));
    int e;
    while ((e = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, 1)) > 0) r.Stderr.append(buf, static_cast<size_t>(e));
    if (e == SSH_ERROR) return failed(host, lastError(s.get()));
    if (n == 0 && ssh_channel_is_eof(ch.get())) break;
  }
  while (true) {  // what standard error still holds after standard output ended
    int e = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 1, 1000);
    // The end of the stream, an error or a second of silence ends the drain, and the exit status
    // is still read.
    if (e <= 0) break;
    r.Stderr.append(buf, static_cast<size_t>(e));
  }

  // 6. The remote status.
  int status = ssh_channel_get_exit_status(ch.get());
  // Negative means that no exit status arrived, as when a signal killed the command.
  if (status < 0) {
    r.ExitCode = 255;
    r.Error = "remote command exited without exit status or exit signal";
  } else {
    r.ExitCode = status;
    // A status of 3 gives ExitCode 3 and this text, with both outputs kept.
    if (status != 0) r.Error = "Process exited with status " + std::to_string(status);
  }
  return r;
}

}  // namespace zarn::cli::remote
