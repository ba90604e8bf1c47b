// Every edit command without a terminal, nor a controlling one: the editor refuses at once
// with one line and nothing is written. setsid keeps a run from a shell from opening the
// full-screen editor.
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

using Value = platform::json::Value;

TEST(EditE2E, WithoutATerminalEveryEditorRefusesAndNothingIsWritten) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  s.seed("roles", {Value{{"name", "web"}}});
  s.seed("environments", {Value{{"name", "prod"}}});
  s.seed("nodes", {Value{{"name", "web01"}}});
  s.seed("groups", {Value{{"name", "admins"}}});
  ASSERT_TRUE(s.server->PutDataBagItem("acme", "passwords", Value{{"id", "mysql"}}));

  const std::vector<std::vector<std::string>> edits = {
      {"role", "edit", "web"},
      {"environment", "edit", "prod"},
      {"node", "edit", "web01"},
      {"client", "edit", "alice"},
      {"client", "key", "edit", "alice", "default"},
      {"user", "edit", "bob", "--profile", "pivotal"},
      {"org", "edit", "acme", "--profile", "pivotal"},
      {"group", "edit", "admins"},
      {"databag", "item", "edit", "passwords", "mysql"},
  };
  for (const auto& args : edits) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE("zarn" + line);
    auto r = s.run(args, RunOptions{.prefix = {"setsid", "-w"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: we couldn't open the editor because there's no terminal here. Pass --file with the updated "
              "JSON instead\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  for (const auto& req : s.server->Requests()) EXPECT_EQ(req.method, "GET") << req.target;
}

}  // namespace
}  // namespace zarn::testing::e2e
