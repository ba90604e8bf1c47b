// The local Zarn Server in this process with an organisation "acme", a throw-away home whose
// credentials file has a profile for each kind of caller, and a table runner for the built
// program:
//   default    client "alice" of acme
//   validator  the validator client "acme-validator"
//   pivotal    the superuser
//   bob        a user who is a member of acme
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/routes_extra.h"
#include "testing/zarn_server.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::objects_e2e {

namespace fs = std::filesystem;
using platform::process::Output;

// One run of the program and what it must give.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status = 0;
  std::string stdinText = "";
};

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Server {
  std::unique_ptr<testing::ZarnServer> server;
  fs::path dir;
  std::map<std::string, std::string> publicKeys;  // of the identities below, by name

  Server() {
    auto s = testing::ZarnServer::Start();
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    char tmpl[] = "/tmp/zarn-e2e-objects-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / ".zarn");
    server->AddOrg("acme", "Acme Corporation");
    std::ofstream creds(dir / ".zarn" / "credentials");
    identity(creds, "default", "alice", [&](const std::string& pub) { server->AddClient("acme", "alice", pub); });
    identity(creds, "validator", "acme-validator",
             [&](const std::string& pub) { server->AddClient("acme", "acme-validator", pub, true); });
    identity(creds, "pivotal", "pivotal", [&](const std::string& pub) { server->AddUser("pivotal", pub); });
    identity(creds, "bob", "bob", [&](const std::string& pub) {
      server->AddUser("bob", pub);
      server->WithState([](testing::State& st) { st.orgs["acme"].objects[testing::kOrgMembers]["bob"] = true; });
    });
  }
  ~Server() {
    if (server) server->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // identity makes a key pair, registers its public half and writes a profile for it.
  template <typename Register>
  void identity(std::ofstream& creds, const std::string& profile, const std::string& name, Register reg) {
    auto key = api::signing::PrivateKey::Generate(2048);
    ASSERT_TRUE(key) << key.error().message();
    std::ofstream(dir / ".zarn" / (name + ".pem")) << key->PrivateKeyPEM();
    publicKeys[name] = key->PublicKeyPEM();
    reg(key->PublicKeyPEM());
    creds << "[" << profile << "]\nclient_name = \"" << name << "\"\nclient_key = \"~/.zarn/" << name
          << ".pem\"\nzarn_server_url = \"" << server->ServerURL("acme") << "\"\n";
  }
  // addProfile writes a profile for a key file the program made.
  void addProfile(const std::string& profile, const std::string& name, const fs::path& key) {
    std::ofstream(dir / ".zarn" / "credentials", std::ios::app)
        << "[" << profile << "]\nclient_name = \"" << name << "\"\nclient_key = \"" << key.string()
        << "\"\nzarn_server_url = \"" << server->ServerURL("acme") << "\"\n";
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return path(name);
  }

  Output run(std::vector<std::string> args, const std::string& stdinText = "", std::vector<std::string> prefix = {}) {
    platform::process::Options o;
    o.extraEnv["HOME"] = dir.string();
    o.unsetEnv = {"ZARN_PROFILE", "HULO_PROFILE", "NO_COLOR"};
    o.dir = dir.string();
    o.stdinText = stdinText;
    std::vector<std::string> argv = prefix;
    argv.push_back(ZARN_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::process::Run(argv, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Output{};
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += " " + a;
      SCOPED_TRACE("zarn" + line);
      auto r = run(c.args, c.stdinText);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exitCode, c.status);
    }
  }

  int count(const std::string& method, const std::string& path) const { return server->Count(method, path); }
  // Bodies of the requests sent so far with method to path.
  std::vector<std::string> bodies(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server->Requests()) {
      if (r.method == method && r.target == path) out.push_back(r.body);
    }
    return out;
  }
};

inline unsigned mode(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace zarn::objects_e2e
