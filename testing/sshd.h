// A real OpenSSH server for tests: started on 127.0.0.1..127.0.0.N on a free port, as the
// current user, with a throw-away host key, its own authorized_keys and configuration, all in
// a temporary folder. As root it runs in a mount namespace of its own, so the folder sshd
// insists on under /run is a private tmpfs and nothing of the machine's is touched.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "platform/process/process.h"
#include "testing/scratch_dir.h"

namespace zarn::testing {

class SSHServer {
 public:
  // hosts: how many loopback addresses it listens on (127.0.0.1 upwards). extraConfig goes
  // into sshd_config as it is; rootSetup (shell, root only) runs in sshd's mount namespace
  // before it starts, e.g. to give its sessions a private /etc.
  explicit SSHServer(int hosts = 1, const std::string& extraConfig = "", const std::string& rootSetup = "")
      : dir_("zarn-sshd") {
    if (!keygen("hostkey") || !keygen("userkey")) return;
    user = getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "root";
    port = FreePort();
    std::ofstream(dir_.str("authorized_keys")) << read(dir_.str("userkey.pub"));
    std::ostringstream cfg;
    cfg << extraConfig;  // sshd keeps the first value it reads for a keyword
    cfg << "Port " << port << "\n";
    for (int i = 1; i <= hosts; i++) cfg << "ListenAddress 127.0.0." << i << "\n";
    cfg << "HostKey " << dir_.str("hostkey") << "\n"
        << "PidFile " << dir_.str("sshd.pid") << "\n"
        << "AuthorizedKeysFile " << dir_.str("authorized_keys") << "\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "PermitRootLogin yes\nLogLevel ERROR\n";
    std::ofstream(dir_.str("sshd_config")) << cfg.str();
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.str("sshd_config")};
    if (geteuid() == 0) {
      argv = {"unshare", "-m", "sh", "-c",
              "mount -t tmpfs none /run && mkdir -p /run/sshd && " + (rootSetup.empty() ? "" : rootSetup + " && ") +
                  "exec /usr/sbin/sshd -D -e -f '" +
                  dir_.str("sshd_config") + "' 2>'" + dir_.str("sshd.log") + "'"};
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~SSHServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  bool ready() const { return port > 0 && platform::net::DialTCP("127.0.0.1", port, std::chrono::seconds(1)).has_value(); }
  std::string userKey() const { return dir_.str("userkey"); }
  std::string hostPublicKey() const {
    std::istringstream in(read(dir_.str("hostkey.pub")));
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
  }
  // A known_hosts line for 127.0.0.i.
  std::string knownHostsLine(int i) const {
    return "[127.0.0." + std::to_string(i) + "]:" + std::to_string(port) + " " + hostPublicKey() + "\n";
  }
  std::string path(const std::string& rel) const { return dir_.str(rel); }
  std::string log() const { return read(dir_.str("sshd.log")); }

  std::string user;
  int port = 0;

  // FreePort is a loopback port nothing listens on just now.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      return 0;
    }
    int p = ntohs(a.sin_port);
    close(fd);
    return p;
  }

 private:
  bool keygen(const std::string& name) const {
    auto r = platform::process::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", dir_.str(name)},
                                    {});
    return r && r->exitCode == 0;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ScratchDir dir_;
  pid_t pid_ = -1;
};

}  // namespace zarn::testing
