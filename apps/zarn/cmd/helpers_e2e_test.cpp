// Client failures as a user meets them: the real program against a closed port and with
// broken key files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.h"
#include "zarn-api/internal/signing/key.h"

namespace fs = std::filesystem;
using zarn::platform::process::Options;
using zarn::platform::process::Output;

namespace {

// A loopback port that refuses connections: bound, so nothing else takes it, never listening.
struct ClosedPort {
  int fd = -1;
  int port = 0;
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd); }
};

struct Home {
  fs::path dir;
  ClosedPort closed;
  Home() {
    char tmpl[] = "/tmp/zarn-e2e-client-XXXXXX";
    dir = mkdtemp(tmpl);
    // Readable by the unprivileged user the unreadable-key case runs as.
    fs::permissions(dir, fs::perms(0755));
    fs::create_directories(dir / ".zarn");
    fs::permissions(dir / ".zarn", fs::perms(0755));
    std::ofstream(dir / ".zarn" / "alice.pem") << zarn::api::signing::PrivateKey::Generate(2048)->PrivateKeyPEM();
    std::ofstream(credentials()) << "[default]\n"
                                    "client_name = \"alice\"\n"
                                    "client_key = \"~/.zarn/alice.pem\"\n"
                                    "zarn_server_url = \"http://127.0.0.1:"
                                 << closed.port
                                 << "/organizations/acme\"\n"
                                    "[nokey]\n"
                                    "client_name = \"alice\"\n"
                                    "client_key = \"~/.zarn/missing.pem\"\n"
                                    "zarn_server_url = \"http://127.0.0.1:"
                                 << closed.port << "/organizations/acme\"\n";
    fs::permissions(credentials(), fs::perms(0644));
  }
  ~Home() { fs::remove_all(dir); }
  std::string credentials() const { return (dir / ".zarn" / "credentials").string(); }
  std::string key() const { return (dir / ".zarn" / "alice.pem").string(); }

  Output run(std::vector<std::string> argv) {
    Options o;
    o.extraEnv["HOME"] = dir.string();
    o.unsetEnv = {"ZARN_PROFILE", "HULO_PROFILE"};
    auto r = zarn::platform::process::Run(argv, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Output{};
  }
};

// The first command that talks to the server; these checks wait for it to exist.
const std::vector<std::string> kServerCommand = {"node", "list"};

bool haveServerCommand(Home& h) {
  std::vector<std::string> argv = {ZARN_BIN};
  argv.insert(argv.end(), kServerCommand.begin(), kServerCommand.end());
  argv.push_back("--help");
  // An unknown command still gets the root's help, so look for the command's own usage.
  return h.run(argv).out.find("zarn node list") != std::string::npos;
}

std::vector<std::string> serverCommand(std::vector<std::string> prefix = {}, std::vector<std::string> flags = {}) {
  prefix.push_back(ZARN_BIN);
  prefix.insert(prefix.end(), kServerCommand.begin(), kServerCommand.end());
  prefix.insert(prefix.end(), flags.begin(), flags.end());
  return prefix;
}

TEST(ClientE2E, RefusedConnectionIsOneLine) {
  Home h;
  if (!haveServerCommand(h)) GTEST_SKIP() << "the program has no server command yet";
  auto r = h.run(serverCommand());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: we couldn't connect to 127.0.0.1:" + std::to_string(h.closed.port) +
                       " (connect: connection refused). Check that the server is running and that the server URL in "
                       "your profile is right\n");
}

TEST(ClientE2E, KeyFileProblems) {
  Home h;
  if (!haveServerCommand(h)) GTEST_SKIP() << "the program has no server command yet";
  auto missing = h.run(serverCommand({}, {"--profile", "nokey"}));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "Error: can't find your client key at " + (h.dir / ".zarn/missing.pem").string() +
                             " \u2014 it's set as client_key in " + h.credentials() +
                             ". Create the key file, or update client_key to point at the right path.\n");

  // Root reads any file; the program runs as an unprivileged user for this case.
  fs::permissions(h.key(), fs::perms::none);
  std::vector<std::string> asNobody;
  if (geteuid() == 0) asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  auto unreadable = h.run(serverCommand(asNobody));
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_EQ(unreadable.err, "Error: can't read your client key at " + h.key() + " \u2014 it's set as client_key in " +
                                h.credentials() +
                                ". Check the file's permissions; zarn needs to read it to sign requests.\n");
}

}  // namespace
