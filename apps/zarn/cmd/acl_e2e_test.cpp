// The acl subgroups through the built program against the local server.
#include <gtest/gtest.h>

#include "testing/e2e.h"

namespace zarn::cmd {
namespace {

using testing::e2e::Case;
using testing::Value;

class ACLE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.server->AddClient("acme", "worker-01", home.publicKeys["alice"]);
    home.server->AddDataBag("acme", "secrets");
    home.server->WithState([](testing::State& st) {
      auto& o = st.orgs["acme"].objects;
      for (const char* kind : {"nodes", "roles", "environments"}) {
        std::string name = std::string(kind) == "nodes" ? "web01" : std::string(kind) == "roles" ? "web" : "prod";
        o[kind][name] = Value{{"name", name}};
      }
      o["groups"]["ops"] = Value::object();
      o["groups"]["admins-too"] = Value::object();
      o["cookbooks"]["nginx"] = Value{{"1.0.0", Value::object()}};
      o["policies"]["base"] = Value::object();
      o["policy_groups"]["production"] = Value::object();
    });
  }

  // requests counts what the server has seen so far.
  size_t requests() const { return home.server->Requests().size(); }

  testing::e2e::ServerHome home{testing::e2e::Callers::Every};
};

TEST_F(ACLE2E, ShowGrantRevokeForEveryScope) {
  struct Scope {
    std::vector<std::string> cmd;  // up to the name
    std::string name;              // empty for the org
    std::string describe;
    std::vector<std::string> profile;
  } scopes[] = {
      {{"node"}, "web01", "node \"web01\"", {}},
      {{"role"}, "web", "role \"web\"", {}},
      {{"environment"}, "prod", "environment \"prod\"", {}},
      {{"client"}, "worker-01", "client \"worker-01\"", {}},
      {{"group"}, "ops", "group \"ops\"", {}},
      {{"databag"}, "secrets", "databag \"secrets\"", {}},
      {{"cookbook"}, "nginx", "cookbook \"nginx\"", {}},
      {{"policy"}, "base", "policy \"base\"", {}},
      {{"policy-group"}, "production", "policy-group \"production\"", {}},
      {{"user"}, "bob", "user \"bob\"", {"--profile", "pivotal"}},
      {{"org"}, "", "organization \"acme\"", {}},
  };
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.cmd[0]);
    auto args = [&](std::vector<std::string> sub) {
      std::vector<std::string> a = s.profile;
      a.push_back(s.cmd[0]);
      a.push_back("acl");
      a.insert(a.end(), sub.begin(), sub.end());
      if (!s.name.empty()) a.push_back(s.name);
      return a;
    };
    auto granted = home.run([&] {
      auto a = args({"grant", "read"});
      a.insert(a.end(), {"--group", "ops", "--user", "bob"});
      return a;
    }());
    EXPECT_EQ(granted.out, "Granted read on " + s.describe + " to bob, ops\n") << granted.err;
    auto shown = home.run(args({"show"}));
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    auto acl = platform::json::Parse(shown.out);
    ASSERT_TRUE(acl) << shown.out;
    EXPECT_EQ((*acl)["read"]["groups"], Value::array({"admins", "ops"}));
    EXPECT_NE((*acl)["read"]["actors"].dump().find("bob"), std::string::npos);
    EXPECT_EQ((*acl)["update"]["groups"], Value::array({"admins"}));
    auto revoked = home.run([&] {
      auto a = args({"remove", "read"});
      a.insert(a.end(), {"--group", "ops"});
      return a;
    }());
    EXPECT_EQ(revoked.out, "Revoked read on " + s.describe + " from ops\n") << revoked.err;
  }
}

TEST_F(ACLE2E, AllNoChangeAndPartialFailures) {
  home.check({
      {{"node", "acl", "grant", "all", "web01", "--user", "bob"},
       "Granted create, read, update, delete, grant on node \"web01\" to bob\n",
       "",
       0},
  });
  size_t mark = requests();
  home.check({
      {{"node", "acl", "add", "all", "web01", "--user", "bob"}, "No change: bob already has all on node \"web01\".\n", "", 0},
      {{"node", "acl", "grant", "read", "web01", "--user", "bob", "--group", "admins"},
       "No change: bob, admins already have read on node \"web01\".\n",
       "",
       0},
      {{"node", "acl", "revoke", "read", "web01", "--group", "ops"}, "No change: ops doesn't have read on node \"web01\".\n", "", 0},
      {{"node", "acl", "revoke", "read", "web01", "--group", "ops", "--client", "worker-01"},
       "No change: worker-01, ops don't have read on node \"web01\".\n",
       "",
       0},
  });
  auto sent = home.server->Requests();
  for (size_t i = mark; i < sent.size(); i++) EXPECT_EQ(sent[i].method, "GET") << sent[i].target;

  // Checks made before anything is sent.
  mark = requests();
  home.check({
      {{"node", "acl", "grant", "reed", "web01", "--user", "alice"},
       "",
       "Error: \"reed\" isn't a permission we know. Use one of create, read, update, delete, grant, or all\n",
       1},
      {{"node", "acl", "revoke", "read", "web01"}, "", "Error: we need at least one member to revoke: pass --user, --client, or --group\n", 1},
  });
  EXPECT_EQ(home.run({"org", "acl", "show", "x"}).exitCode, 1);
  EXPECT_EQ(requests(), mark);

  // A grant refused part-way names what it had written.
  home.server->Script("PUT", "/organizations/acme/roles/web/_acl/update", {testing::Fault{403, R"({"error":["denied"]})"}});
  home.check({
      {{"role", "acl", "grant", "all", "web", "--group", "ops"},
       "",
       "Error: you don't have grant permission on role \"web\", and you need it to see or change its ACL. Ask an org "
       "admin, or anyone who has grant on it, to do this for you. We'd already granted create, read before that, and "
       "those changes are still in place\n",
       1},
  });
  // Taking admins off grant is the superuser's alone.
  home.server->Script("PUT", "/organizations/acme/roles/web/_acl/grant", {testing::Fault{403, R"({"error":["not you"]})"}});
  home.check({
      {{"role", "acl", "revoke", "all", "web", "--group", "admins"},
       "",
       "Error: we couldn't revoke grant on role \"web\" from admins: the server said \"not you\". Hulo servers only let "
       "the superuser (pivotal) take the admins group off the grant permission. We'd already revoked create, read, "
       "update, delete before that, and those changes are still in place\n",
       1},
  });
}

TEST_F(ACLE2E, ServerRefusalsExplained) {
  home.check({
      // bob is a member of acme without grant on the node
      {{"--profile", "bob", "node", "acl", "show", "web01"},
       "",
       "Error: you don't have grant permission on node \"web01\", and you need it to see or change its ACL. Ask an "
       "org admin, or anyone who has grant on it, to do this for you\n",
       1},
      {{"node", "acl", "show", "nope"}, "", "Error: we couldn't find node \"nope\" on the server (Cannot load nodes nope)\n", 1},
      {{"node", "acl", "grant", "read", "web01", "--user", "ghost"},
       "",
       "Error: we couldn't grant read on node \"web01\" to ghost: the server said \"Invalid ACE: actor 'ghost' does not "
       "exist\". Check that every user, client, and group you named exists in this org\n",
       1},
      {{"user", "acl", "show", "bob"},
       "",
       "Error: you don't have grant permission on user \"bob\", and you need it to see or change its ACL. Ask an org "
       "admin, or anyone who has grant on it, to do this for you\n",
       1},
  });
  // The user's own ACL is read at the server root.
  auto own = home.run({"--profile", "bob", "user", "acl", "show", "bob"});
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(home.count("GET", "/users/bob/_acl"), 2);
}

}  // namespace
}  // namespace zarn::cmd
