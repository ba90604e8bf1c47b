// zarn-test-server: the local in-memory Zarn Server as a program, for the demo and for
// trying the zarn program by hand. It listens on 127.0.0.1 only and runs until it gets
// SIGINT or SIGTERM.
//
//   zarn-test-server [--port N] [--port-file FILE] [--tls-cert FILE --tls-key FILE]
//                    [--org NAME [--client NAME=PUBLIC_KEY_FILE]...]... [--user NAME=PUBLIC_KEY_FILE]...
#include <cstdio>
#include <string>
#include <vector>

#include "testing/server_program.h"
#include "testing/zarn-server/server.h"

namespace {

namespace program = zarn::testing::program;

// Returns the exit status, so main can write "return usage(...)"; 2 marks bad arguments or
// unreadable input files, while a failed start or announcement gives 1.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "zarn-test-server: %s\n"
               "usage: zarn-test-server [--port N] [--port-file FILE] [--tls-cert FILE --tls-key FILE]\n"
               "       [--org NAME [--client NAME=PUBLIC_KEY_FILE]...]... [--user NAME=PUBLIC_KEY_FILE]...\n",
               why.c_str());
  return 2;
}

// Collected while the arguments are parsed and loaded only once the server has started.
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
    // Takes the next argument and moves i past it. With none left it returns false, so the chain
    // falls through to the last else: a trailing "--port" is reported as "unknown or incomplete
    // argument --port".
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && value(v)) {
      if (!program::ParseCount(v, 65535, opts.port)) return usage("--port wants a number from 0 to 65535");
    } else if (a == "--port-file" && value(portFile)) {
    } else if (a == "--tls-cert" && value(certFile)) {
    } else if (a == "--tls-key" && value(keyFile)) {
    } else if (a == "--org" && value(org)) {
      // org also keeps its value for the --client options that follow: "--org a --client x=f --org
      // b --client y=g" puts x in a and y in b.
      orgs.push_back(org);
    } else if ((a == "--client" || a == "--user") && value(v)) {
      // Splits at the first '=', so a file name may contain more of them: "bob=k=1.pem" gives the
      // name "bob" and the file "k=1.pem".
      auto eq = v.find('=');
      if (eq == std::string::npos) return usage(a + " wants NAME=PUBLIC_KEY_FILE");
      if (a == "--client" && org.empty()) return usage("--client comes after the --org it belongs to");
      ids.push_back(identity{a == "--client" ? org : "", v.substr(0, eq), v.substr(eq + 1)});
    } else {
      return usage("unknown or incomplete argument " + a);
    }
  }
  // Either TLS option makes both files required.
  if (!certFile.empty() || !keyFile.empty()) {
    if (!program::ReadText(certFile, opts.tlsCertPEM) || !program::ReadText(keyFile, opts.tlsKeyPEM)) {
      return usage("could not read the TLS certificate and key");
    }
  }

  const sigset_t stop = program::StopSignals();  // before any thread starts

  auto server = ZarnServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "zarn-test-server: %s\n", server.error().message().c_str());
    return 1;
  }
  // Organisations go in first, so that each client's org has been added before the client.
  for (const auto& o : orgs) (*server)->AddOrg(o);
  for (const auto& id : ids) {
    std::string pem;
    if (!program::ReadText(id.keyFile, pem)) return usage("could not read " + id.keyFile);
    if (id.org.empty()) {
      (*server)->AddUser(id.name, pem);
    } else {
      (*server)->AddClient(id.org, id.name, pem);
    }
  }

  // Announced only after the accounts are loaded, so whoever waits for the announcement finds them
  // in place.
  if (!program::Announce("zarn-test-server", portFile, (*server)->Port(), (*server)->URL())) return 1;

  program::WaitForStop(stop);
  (*server)->Stop();
  return 0;
}
