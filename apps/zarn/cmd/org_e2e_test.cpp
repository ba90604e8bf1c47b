// Organisations, their members and invitations through the built program against the
// local server.
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

TEST(OrgE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  s.server->AddUser("carol", "");
  const std::string forbiddenRoot = "Error: zarn: GET /organizations: 403: only a superuser may do that; ";

  // The validator key of a new organisation goes to the file, or to standard output.
  std::string file = s.path("globex-validator.pem");
  s.check({
      {{"org", "list", "--profile", "pivotal"}, "acme\n", "", 0},
      {{"org", "create", "globex", "Globex Inc", "--profile", "pivotal", "--filename", file},
       "Created organization \"globex\" (validator key written to " + file + ")\n", "", 0},
      {{"org", "create", "globex", "Again", "--profile", "pivotal"}, "",
       "Error: zarn: POST /organizations: 409: Organization already exists\n", 1},
      {{"org", "create", "initech", "Initech"}, "",
       "Error: zarn: POST /organizations: 403: only a superuser may do that; 'alice' is not one\n", 1},
      {{"org", "list", "--profile", "pivotal", "--format", "json"}, "[\n  \"acme\",\n  \"globex\"\n]\n", "", 0},
      {{"org", "show", "globex", "--profile", "pivotal"},
       "{\n  \"name\": \"globex\",\n  \"full_name\": \"Globex Inc\",\n  \"guid\": \"0000globex\"\n}\n", "", 0},
      {{"org", "show", "nope", "--profile", "pivotal"}, "",
       "Error: zarn: GET /organizations/nope: 404: organization 'nope' does not exist\n", 1},
      {{"org", "edit", "globex", "--profile", "pivotal", "--file",
        s.write("same.json", R"({"full_name":"Globex Inc","guid":"0000globex"})")},
       "Updated organization \"globex\"\n", "", 0},
      {{"org", "edit", "globex", "--profile", "pivotal", "--file",
        s.write("new.json", R"({"full_name":"Globex Corporation","guid":"0000globex"})")},
       "Updated organization \"globex\"\n", "", 0},
      {{"org", "show", "globex", "--profile", "pivotal", "--format", "json"},
       "{\n  \"name\": \"globex\",\n  \"full_name\": \"Globex Corporation\",\n  \"guid\": \"0000globex\"\n}\n", "", 0},
      {{"org", "delete", "globex", "--profile", "pivotal"}, "Deleted organization \"globex\"\n", "", 0},
      // A user who may not list every organisation gets their own, with a note.
      {{"org", "list", "--profile", "bob"}, "acme\n",
       "You can't list every organization on this server, so here are the ones \"bob\" belongs to.\n", 0},
      // A client has no organisations of its own to fall back on: the first refusal is told.
      {{"org", "list"}, "", forbiddenRoot + "'alice' is not one\n", 1},
  });
  EXPECT_EQ(s.count("PUT", "/organizations/globex"), 2);
  EXPECT_NE(readFile(file).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(mode(file), 0600u);
  auto made = s.run({"org", "create", "umbrella", "Umbrella", "--profile", "pivotal"});
  EXPECT_EQ(made.exitCode, 0);
  EXPECT_EQ(made.out.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << made.out;
  EXPECT_EQ(made.err,
            "Created organization \"umbrella\". Save this validator key now. The server won't show it to you again:\n");

  s.check({
      {{"org", "member", "list"}, "bob\n", "", 0},
      {{"org", "member", "add", "carol", "--profile", "pivotal"}, "Added \"carol\" to organization \"acme\"\n", "", 0},
      {{"org", "member", "add", "carol", "--profile", "pivotal"}, "",
       "Error: zarn: POST /organizations/acme/users: 409: User 'carol' is already a member\n", 1},
      {{"org", "member", "add", "dave"}, "",
       "Error: zarn: POST /organizations/acme/users: 403: only a superuser may do that; 'alice' is not one\n", 1},
      {{"org", "member", "list", "--format", "json"}, "[\n  \"bob\",\n  \"carol\"\n]\n", "", 0},
      {{"org", "member", "remove", "carol"}, "Removed \"carol\" from organization \"acme\"\n", "", 0},
      {{"org", "member", "remove", "carol"}, "",
       "Error: zarn: DELETE /organizations/acme/users/carol: 404: Cannot find a user carol in organization acme\n", 1},
      {{"org", "invite", "list"}, "[]\n", "", 0},
      {{"org", "invite", "create", "carol"}, "Invited \"carol\" to organization \"acme\"\n", "", 0},
      {{"org", "invite", "create", "carol"}, "",
       "Error: zarn: POST /organizations/acme/association_requests: 409: The association already exists\n", 1},
      {{"org", "invite", "list", "--format", "json"},
       "[\n  {\n    \"id\": \"inv1\",\n    \"username\": \"carol\",\n    \"orgname\": \"acme\"\n  }\n]\n", "", 0},
      {{"org", "invite", "rescind", "inv1"}, "Rescinded invitation \"inv1\"\n", "", 0},
      {{"org", "invite", "rescind", "inv1"}, "",
       "Error: zarn: DELETE /organizations/acme/association_requests/inv1: 404: Cannot find association request inv1\n",
       1},
      {{"org", "invite", "list", "--profile", "validator"}, "",
       "Error: zarn: GET /organizations/acme/association_requests: 403: 'acme-validator' is a validator and may only "
       "create clients\n",
       1},
  });
}

}  // namespace
}  // namespace zarn::testing::e2e
