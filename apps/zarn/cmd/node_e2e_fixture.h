// A local Zarn Server in this process with one organisation ("acme") and one client
// ("alice"), a throw-away home whose credentials file points at it, and a way to run the
// built program there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/zarn_server.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::e2e {

namespace fs = std::filesystem;

struct ServerHome {
  std::unique_ptr<testing::ZarnServer> server;
  fs::path dir;

  ServerHome() {
    auto s = testing::ZarnServer::Start();
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    char tmpl[] = "/tmp/zarn-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / ".zarn");
    auto key = api::signing::PrivateKey::Generate(2048);
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return;
    }
    std::ofstream(dir / ".zarn" / "alice.pem") << key->PrivateKeyPEM();
    server->AddOrg("acme");
    server->AddClient("acme", "alice", key->PublicKeyPEM());
    std::ofstream(dir / ".zarn" / "credentials") << "[default]\n"
                                                    "client_name = \"alice\"\n"
                                                    "client_key = \"~/.zarn/alice.pem\"\n"
                                                    "zarn_server_url = \""
                                                 << server->ServerURL("acme") << "\"\n";
  }
  ~ServerHome() {
    if (server) server->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // zarn runs the program with args in the home.
  platform::process::Output zarn(std::vector<std::string> args) const {
    platform::process::Options o;
    o.extraEnv["HOME"] = dir.string();
    o.unsetEnv = {"ZARN_PROFILE", "HULO_PROFILE", "NO_COLOR"};
    args.insert(args.begin(), ZARN_BIN);
    auto r = platform::process::Run(args, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::process::Output{};
  }

  std::string write(const std::string& name, const std::string& content) const {
    auto p = dir / name;
    std::ofstream(p) << content;
    return p.string();
  }

  // seed puts nodes straight into the server's memory.
  void seed(const std::vector<platform::json::Value>& nodes) const {
    server->WithState([&](testing::State& st) {
      auto& stored = st.orgs["acme"].objects["nodes"];
      for (const auto& n : nodes) stored[n["name"].get<std::string>()] = n;
    });
  }
};

}  // namespace zarn::e2e
