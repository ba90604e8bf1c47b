// zarn-test-server: the local in-memory Zarn Server as a program, for the demo and for
// trying the zarn program by hand. It listens on 127.0.0.1 only and runs until it gets
// SIGINT or SIGTERM.
//
//   zarn-test-server [--port N] [--port-file FILE] [--tls-cert FILE --tls-key FILE]
//                    [--org NAME [--client NAME=PUBLIC_KEY_FILE]...]... [--user NAME=PUBLIC_KEY_FILE]...
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/zarn-server/server.h"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "zarn-test-server: %s\n"
               "usage: zarn-test-server [--port N] [--port-file FILE] [--tls-cert FILE --tls-key FILE]\n"
               "       [--org NAME [--client NAME=PUBLIC_KEY_FILE]...]... [--user NAME=PUBLIC_KEY_FILE]...\n",
               why.c_str());
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

struct identity {
  std::string org;  // empty for a user
  std::string name;
  std::string keyFile;
};

}  // namespace

int main(int argc, char** argv) {
  using zarn::testing::ZarnServer;
  zarn::testing::ServerOptions opts;
  std::string portFile, certFile, keyFile, org;
  std::vector<std::string> orgs;
  std::vector<identity> ids;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && value(v)) {
      opts.port = std::atoi(v.c_str());
    } else if (a == "--port-file" && value(portFile)) {
    } else if (a == "--tls-cert" && value(certFile)) {
    } else if (a == "--tls-key" && value(keyFile)) {
    } else if (a == "--org" && value(org)) {
      orgs.push_back(org);
    } else if ((a == "--client" || a == "--user") && value(v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos) return usage(a + " wants NAME=PUBLIC_KEY_FILE");
      if (a == "--client" && org.empty()) return usage("--client comes after the --org it belongs to");
      ids.push_back(identity{a == "--client" ? org : "", v.substr(0, eq), v.substr(eq + 1)});
    } else {
      return usage("unknown or incomplete argument " + a);
    }
  }
  if (!certFile.empty() || !keyFile.empty()) {
    if (!readFile(certFile, opts.tlsCertPEM) || !readFile(keyFile, opts.tlsKeyPEM)) {
      return usage("could not read the TLS certificate and key");
    }
  }

  // Block the stop signals before any thread starts, then wait for them below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = ZarnServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "zarn-test-server: %s\n", server.error().message().c_str());
    return 1;
  }
  for (const auto& o : orgs) (*server)->AddOrg(o);
  for (const auto& id : ids) {
    std::string pem;
    if (!readFile(id.keyFile, pem)) return usage("could not read " + id.keyFile);
    if (id.org.empty()) {
      (*server)->AddUser(id.name, pem);
    } else {
      (*server)->AddClient(id.org, id.name, pem);
    }
  }

  if (!portFile.empty()) {
    // Written under a temporary name and renamed, so a watcher never reads half a number.
    std::string tmp = portFile + ".partial";
    {
      std::ofstream f(tmp);
      f << (*server)->Port() << "\n";
    }
    std::rename(tmp.c_str(), portFile.c_str());
  }
  std::printf("zarn-test-server: listening on %s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
