// The end-to-end fixture: the local Zarn Server in this process with the organisation
// "acme" ("Acme Corporation"), a throw-away home whose credentials file has a profile for
// each caller, and the built program (ZARN_BIN) run in that home, from that folder.
//
//   default    the client "alice" of acme
// and, with Callers::Every,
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

#include "platform/json/json.h"
#include "platform/process/process.h"
#include "testing/zarn-server/access.h"
#include "testing/zarn-server/server.h"
#include "zarn-api/internal/signing/key.h"

#ifndef ZARN_BIN
#error "the end-to-end fixture runs the program the build names in ZARN_BIN"
#endif

namespace zarn::testing::e2e {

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

struct RunOptions {
  std::string stdinText = "";
  std::map<std::string, std::string> env = {};  // set for this run (HOME stays the home)
  std::vector<std::string> prefix = {};          // a program that starts zarn, such as setsid
};

enum class Callers { Client, Every };

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline unsigned mode(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class ServerHome {
 public:
  std::unique_ptr<ZarnServer> server;
  fs::path dir;
  std::map<std::string, std::string> publicKeys;  // of the callers, by name

  explicit ServerHome(Callers callers = Callers::Client) {
    char tmpl[] = "/tmp/zarn-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    dir = tmpl;
    fs::create_directories(dir / ".zarn");
    auto s = ZarnServer::Start();
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    server->AddOrg("acme", "Acme Corporation");
    caller("default", "alice", [&](const std::string& pub) { server->AddClient("acme", "alice", pub); });
    if (callers == Callers::Client) return;
    caller("validator", "acme-validator",
           [&](const std::string& pub) { server->AddClient("acme", "acme-validator", pub, true); });
    caller("pivotal", "pivotal", [&](const std::string& pub) { server->AddUser("pivotal", pub); });
    caller("bob", "bob", [&](const std::string& pub) {
      server->AddUser("bob", pub);
      server->WithState([](State& st) { st.orgs["acme"].objects[kOrgMembers]["bob"] = true; });
    });
  }
  ~ServerHome() {
    if (server) server->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }
  ServerHome(const ServerHome&) = delete;
  ServerHome& operator=(const ServerHome&) = delete;

  // addProfile appends a profile for a key file; extra lines (TOML) go into it as they are.
  // The server URL is acme's on the local server unless one is given.
  void addProfile(const std::string& profile, const std::string& name, const std::string& key,
                  const std::string& extra = "", const std::string& url = "") const {
    std::ofstream(credentials(), std::ios::app)
        << "[" << profile << "]\nclient_name = \"" << name << "\"\nclient_key = \"" << key
        << "\"\nzarn_server_url = \"" << (url.empty() ? server->ServerURL("acme") : url) << "\"\n"
        << extra;
  }
  std::string credentials() const { return (dir / ".zarn" / "credentials").string(); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return path(name);
  }

  Output run(std::vector<std::string> args, const RunOptions& how) const {
    platform::process::Options o;
    o.extraEnv = how.env;
    o.extraEnv["HOME"] = dir.string();
    for (const char* v : {"ZARN_PROFILE", "HULO_PROFILE", "ZARN_SECRET_FILE", "HULO_SECRET_FILE", "NO_COLOR"}) {
      if (!how.env.count(v)) o.unsetEnv.push_back(v);
    }
    o.dir = dir.string();
    o.stdinText = how.stdinText;
    std::vector<std::string> argv = how.prefix;
    argv.push_back(ZARN_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::process::Run(argv, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Output{};
  }
  Output run(std::vector<std::string> args, const std::string& stdinText = "",
             std::vector<std::string> prefix = {}) const {
    return run(std::move(args), RunOptions{stdinText, {}, std::move(prefix)});
  }

  // check runs each case and compares everything it gives.
  void check(const std::vector<Case>& cases) const {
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

  // seed puts objects of kind ("nodes", "roles", ...) straight into acme, by name.
  void seed(const std::string& kind, const std::vector<platform::json::Value>& objects) const {
    server->WithState([&](State& st) {
      auto& stored = st.orgs["acme"].objects[kind];
      for (const auto& o : objects) stored[o["name"].get<std::string>()] = o;
    });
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

 private:
  // caller makes a key pair, registers its public half and writes a profile for it.
  template <typename Register>
  void caller(const std::string& profile, const std::string& name, Register reg) {
    auto key = api::signing::PrivateKey::Generate(2048);
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return;
    }
    std::ofstream(dir / ".zarn" / (name + ".pem")) << key->PrivateKeyPEM();
    publicKeys[name] = key->PublicKeyPEM();
    reg(key->PublicKeyPEM());
    addProfile(profile, name, "~/.zarn/" + name + ".pem");
  }
};

}  // namespace zarn::testing::e2e
