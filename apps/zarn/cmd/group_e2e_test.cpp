// Groups and their members through the built program against the local server.
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

// The rows run in order against one server and build on each other: a row's expected output
// depends on the members left by the rows before it. Moving or adding one can change later results
// and the PUT counts.
TEST(GroupE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  // carol and dave are written straight into the server's state as organisation members, so the
  // server accepts them into groups. ghost and erin are left out, which is what makes the server
  // drop them.
  s.server->WithState([](testing::State& st) {
    for (const char* u : {"carol", "dave"}) st.orgs["acme"].objects[testing::kOrgMembers][u] = true;
  });
  // Used to count updates to this one group. The first table makes 8: five adds up to and
  // including ghost and erin, two removals, and the add of carol with ghost. A dropped name still
  // costs a PUT, since the server decides only after receiving it; an unknown type, a missing
  // group or a change with no effect costs none.
  const std::string put = "/organizations/acme/groups/admins";

  // Each row holds the arguments, the expected stdout, the expected stderr and the exit code.
  s.check({
      {{"group", "list"}, "", "", 0},
      {{"group", "list", "--format", "json"}, "[]\n", "", 0},
      {{"group", "create", "admins"}, "Created group \"admins\"\n", "", 0},
      {{"group", "create", "ops"}, "Created group \"ops\"\n", "", 0},
      {{"group", "create", "ops"}, "", "Error: zarn: POST /organizations/acme/groups: 409: Group already exists\n", 1},
      {{"group", "list"}, "admins\nops\n", "", 0},
      {{"group", "member", "add", "admins", "bob"}, "Added bob to group \"admins\"\n", "", 0},
      // bob is in already: named in the suffix, in the singular past.
      {{"group", "member", "add", "admins", "bob", "carol", "dave"},
       "Added carol, dave to group \"admins\" (bob was already in it)\n", "", 0},
      {{"group", "member", "add", "admins", "bob", "carol"}, "No change: bob, carol are already in group \"admins\".\n", "",
       0},
      {{"group", "member", "add", "admins", "alice", "--type", "clients"}, "Added alice to group \"admins\"\n", "", 0},
      {{"group", "member", "add", "admins", "ops", "--type", "group"}, "Added ops to group \"admins\"\n", "", 0},
      {{"group", "member", "add", "admins", "x", "--type", "robot"}, "",
       "Error: \"robot\" isn't a member type we know. Use --type user, client, or group\n", 1},
      // The server drops a user who is not in the organisation: what did change is still told.
      {{"group", "member", "add", "admins", "ghost", "erin"}, "",
       "Error: the server didn't add ghost, erin to group \"admins\". Check that a user by that name exists in this "
       "organization\n",
       1},
      {{"group", "show", "admins"},
       "{\n  \"name\": \"admins\",\n  \"groupname\": \"admins\",\n  \"orgname\": \"acme\",\n  \"users\": [\n    "
       "\"bob\",\n    \"carol\",\n    \"dave\"\n  ],\n  \"clients\": [\n    \"alice\"\n  ],\n  \"groups\": [\n    "
       "\"ops\"\n  ]\n}\n",
       "", 0},
      {{"group", "member", "remove", "admins", "carol"}, "Removed carol from group \"admins\"\n", "", 0},
      {{"group", "member", "remove", "admins", "carol"}, "No change: carol isn't in group \"admins\".\n", "", 0},
      {{"group", "member", "remove", "admins", "dave", "carol", "bob"},
       "Removed dave, bob from group \"admins\" (carol wasn't in it)\n", "", 0},
      // Part of the change went through: it is told first, then the refusal ends the command.
      {{"group", "member", "add", "admins", "carol", "ghost"}, "Added carol to group \"admins\"\n",
       "Error: the server didn't add ghost to group \"admins\". Check that a user by that name exists in this "
       "organization\n",
       1},
      {{"group", "member", "remove", "nope", "bob"}, "",
       "Error: zarn: GET /organizations/acme/groups/nope: 404: Cannot load group nope\n", 1},
      {{"group", "member", "add", "admins"}, "", "Error: requires at least 2 arg(s), only received 1\n", 1},
  });
  // "No change" sends no update.
  EXPECT_EQ(s.count("PUT", put), 8);

  // The second edit shows two rules at once. Its "name":"other" is ignored in favour of admins,
  // and its lists replace the old ones: alice and ops, still in the first file, are gone from the
  // group shown next, which has bob alone.
  s.check({
      {{"group", "edit", "admins", "--file",
        s.write("same.json", R"({"groupname":"admins","orgname":"acme","clients":["alice"],"groups":["ops"]})")},
       "Updated group \"admins\"\n", "", 0},
      {{"group", "edit", "admins", "--file", s.write("new.json", R"({"name":"other","users":["bob"]})")},
       "Updated group \"admins\"\n", "", 0},
      {{"group", "show", "admins", "--format", "json"},
       "{\n  \"name\": \"admins\",\n  \"groupname\": \"admins\",\n  \"orgname\": \"acme\",\n  \"users\": [\n    "
       "\"bob\"\n  ]\n}\n",
       "", 0},
      {{"group", "delete", "ops"}, "Deleted group \"ops\"\n", "", 0},
      {{"group", "delete", "ops"}, "", "Error: zarn: DELETE /organizations/acme/groups/ops: 404: Cannot load group ops\n", 1},
      {{"group", "list", "--profile", "validator"}, "",
       "Error: zarn: GET /organizations/acme/groups: 403: 'acme-validator' is a validator and may only create clients\n",
       1},
  });
  // The 8 from before plus one for each of the two edits. The deletes and the refused list send no
  // PUT to this path.
  EXPECT_EQ(s.count("PUT", put), 10);
}

}  // namespace
}  // namespace zarn::testing::e2e
