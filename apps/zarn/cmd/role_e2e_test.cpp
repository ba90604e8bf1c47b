// Roles and environments through the built program against the local server.
#include "testing/e2e.h"
#include "testing/e2e_terminal.h"

#include <tuple>

namespace zarn::testing::e2e {
namespace {

// The steps share one server and build on each other: roles created early are listed, edited and
// deleted later, so reordering them changes the expected output.
TEST(RoleE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  // Names db on purpose but is used to create web, which proves that the argument decides the
  // name.
  std::string other = s.write("other.json", R"({"name":"db","description":"from file","run_list":["recipe[pg]"]})");
  std::string same = s.write("same.json", R"({"name":"web","description":"from file","run_list":["recipe[pg]"]})");
  // Carries no name at all, so the edit that uses it passes only if the command fills the name in
  // from the argument.
  std::string changed = s.write("changed.json", R"({"description":"edited","run_list":["base","role[x]"]})");

  s.check({
      // An empty server lists nothing.
      {{"role", "list"}, "", "", 0},
      {{"role", "list", "--format", "json"}, "[]\n", "", 0},
      {{"role", "create", "base"}, "Created role \"base\"\n", "", 0},
      // The file's name gives way to the argument; an empty -d keeps the file's description.
      {{"role", "create", "web", "--file", other, "-d", ""}, "Created role \"web\"\n", "", 0},
      {{"role", "create", "app", "-d", "<app> & co"}, "Created role \"app\"\n", "", 0},
      {{"role", "create", "web"}, "", "Error: zarn: POST /organizations/acme/roles: 409: Role already exists\n", 1},
      {{"role", "create", "x", "--profile", "validator"}, "",
       "Error: zarn: POST /organizations/acme/roles: 403: 'acme-validator' is a validator and may only create "
       "clients\n",
       1},
      {{"role", "list"}, "app\nbase\nweb\n", "", 0},
      {{"role", "list", "--format", "json"}, "[\n  \"app\",\n  \"base\",\n  \"web\"\n]\n", "", 0},
      {{"role", "show", "web"},
       "{\n  \"name\": \"web\",\n  \"description\": \"from file\",\n  \"run_list\": [\n    \"recipe[pg]\"\n  ]\n}\n", "",
       0},
      {{"role", "show", "app", "--format", "json"},
       "{\n  \"name\": \"app\",\n  \"description\": \"\\u003capp\\u003e \\u0026 co\",\n  \"run_list\": []\n}\n", "", 0},
      {{"role", "show", "web", "--format", "bogus"}, "",
       "Error: we don't know the output format \"bogus\". Use --format human or --format json.\n", 1},
      {{"role", "show", "nope"}, "", "Error: zarn: GET /organizations/acme/roles/nope: 404: Cannot load role nope\n", 1},
      {{"role", "show"}, "", "Error: accepts 1 arg(s), received 0\n", 1},
  });
  // A file replaces the role as it is, without reading the server's copy first.
  int gets = s.count("GET", "/organizations/acme/roles/web");
  // The show steps above have already fetched this role, so the GET count is compared with the
  // value saved just before, not with zero.
  s.check({{{"role", "edit", "web", "--file", same}, "Updated role \"web\"\n", "", 0}});
  EXPECT_EQ(s.count("GET", "/organizations/acme/roles/web"), gets);
  EXPECT_EQ(s.count("PUT", "/organizations/acme/roles/web"), 1);

  // Both the description and the run list change, and show must return exactly the file's content
  // under the name web. Deleting app twice checks that a missing role is reported as a 404 and not
  // treated as already done.
  s.check({
      // The file names no role: the argument does.
      {{"role", "edit", "web", "--file", changed}, "Updated role \"web\"\n", "", 0},
      {{"role", "show", "web"},
       "{\n  \"name\": \"web\",\n  \"description\": \"edited\",\n  \"run_list\": [\n    \"base\",\n    \"role[x]\"\n  "
       "]\n}\n",
       "", 0},
      {{"role", "edit", "nope", "--file", changed}, "",
       "Error: zarn: PUT /organizations/acme/roles/nope: 404: Cannot load role nope\n", 1},
      {{"role", "delete", "app"}, "Deleted role \"app\"\n", "", 0},
      {{"role", "delete", "app"}, "", "Error: zarn: DELETE /organizations/acme/roles/app: 404: Cannot load role app\n",
       1},
      {{"role", "list"}, "base\nweb\n", "", 0},
  });
  // One PUT came from same.json and one from changed.json. The failed edit of nope went to a
  // different path and doesn't count here.
  EXPECT_EQ(s.count("PUT", "/organizations/acme/roles/web"), 2);

  // Broken input files stop before any request.
  int before = static_cast<int>(s.server->Requests().size());
  auto missing = s.run({"role", "edit", "web", "--file", s.path("missing.json")});
  EXPECT_EQ(missing.exitCode, 1);
  // A result of 0 from rfind with position 0 means "starts with". Only the start is compared, as
  // the rest of the message is the underlying reason, which the test leaves open.
  EXPECT_EQ(missing.err.rfind("Error: we couldn't read " + s.path("missing.json") + ": ", 0), 0u) << missing.err;
  auto broken = s.run({"role", "create", "db", "--file", s.write("broken.json", "{not json")});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err.rfind("Error: " + s.path("broken.json") + " isn't valid JSON: ", 0), 0u) << broken.err;
  // The total covers every method and path, so an unchanged number shows that neither command sent
  // anything before its file was read and parsed.
  EXPECT_EQ(static_cast<int>(s.server->Requests().size()), before);
}

// The editor in a real terminal: confirming the role as it came sends nothing and says so;
// a changed description is written back.
TEST(RoleE2E, EditInTheTerminalEditor) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  s.check({{{"role", "create", "web", "-d", "front end"}, "Created role \"web\"\n", "", 0}});

  // Runs one editing session with the given keystrokes and returns output, errors and exit status
  // together, so both sessions below can unpack into the same three variables.
  auto edit = [&](const std::function<void(testing::Tmux&)>& keys) {
    auto r = runInTerminal(s, {"role", "edit", "web"}, "edit — ↑/↓ move", keys);
    return std::make_tuple(r.out, r.err, r.status);
  };

  // Ctrl-D straight away confirms the role untouched. The PUT count of 0 below shows that the
  // "unchanged" message isn't printed after a needless write.
  auto [out, err, status] = edit([](testing::Tmux& t) { t.Keys("C-d"); });
  EXPECT_EQ(out, "Role \"web\" unchanged\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(s.count("PUT", "/organizations/acme/roles/web"), 0);

  std::tie(out, err, status) = edit([](testing::Tmux& t) {
    t.Keys("j j j Enter");
    // Wait until the prompt shows the old value before typing, otherwise the keys could reach the
    // editor while it is still on the list. A failed ASSERT leaves just this lambda, and the
    // checks after the session still run.
    ASSERT_TRUE(t.WaitForText("› \"front end\"")) << t.Screen();
    // Clears the old text first. The replacement is typed with its quotes because the field holds
    // a JSON value, not bare text.
    t.Keys("C-u");
    t.Type("\"edited\"");
    t.Keys("Enter");
    // The new value has to be visible in the document before Ctrl-D, or the confirmation could
    // overtake the edit.
    ASSERT_TRUE(t.WaitForText("\"description\": \"edited\",")) << t.Screen();
    t.Keys("C-d");
  });
  EXPECT_EQ(out, "Updated role \"web\"\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(status, "0\n");
  // The first session sent no PUT, so this single one belongs to the second.
  EXPECT_EQ(s.count("PUT", "/organizations/acme/roles/web"), 1);
  s.check({{{"role", "show", "web"},
            "{\n  \"name\": \"web\",\n  \"description\": \"edited\",\n  \"run_list\": []\n}\n", "", 0}});
}

// Follows the role test's pattern for environments, again as one ordered run against a single
// server. It adds version constraints, nested attributes and a delete refused to the validator
// profile.
TEST(EnvironmentE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  // The name is overruled by the argument staging. The file lists nginx before apt while show
  // prints apt first, so the expected output also fixes the key order.
  std::string file = s.write(
      "env.json", R"({"name":"ignored","description":"Staging","cookbook_versions":{"nginx":">= 1.0","apt":"= 2.0.0"}})");
  // Equal to what "create prod -d Production" stores, so editing with it changes nothing on the
  // server.
  std::string same = s.write("same.json", R"({"name":"prod","description":"Production"})");
  // Has no description, and the later show of prod has none either: the edit replaces the whole
  // environment instead of merging into it.
  std::string changed = s.write("changed.json", R"({"name":"prod","default_attributes":{"tier":{"web":3}}})");

  s.check({
      {{"environment", "list"}, "", "", 0},
      {{"environment", "list", "--format", "json"}, "[]\n", "", 0},
      {{"environment", "create", "prod", "-d", "Production"}, "Created environment \"prod\"\n", "", 0},
      {{"environment", "create", "staging", "--file", file}, "Created environment \"staging\"\n", "", 0},
      {{"environment", "create", "prod"}, "",
       "Error: zarn: POST /organizations/acme/environments: 409: Environment already exists\n", 1},
      {{"environment", "list"}, "prod\nstaging\n", "", 0},
      {{"environment", "list", "--format", "json"}, "[\n  \"prod\",\n  \"staging\"\n]\n", "", 0},
      {{"environment", "show", "staging", "--format", "json"},
       "{\n  \"name\": \"staging\",\n  \"description\": \"Staging\",\n  \"cookbook_versions\": {\n    \"apt\": \"= "
       "2.0.0\",\n    \"nginx\": \"\\u003e= 1.0\"\n  }\n}\n",
       "", 0},
      {{"environment", "show", "nope"}, "",
       "Error: zarn: GET /organizations/acme/environments/nope: 404: Cannot load environment nope\n", 1},
      {{"environment", "edit", "prod", "--file", same}, "Updated environment \"prod\"\n", "", 0},
      {{"environment", "edit", "prod", "--file", changed}, "Updated environment \"prod\"\n", "", 0},
      {{"environment", "show", "prod"},
       "{\n  \"name\": \"prod\",\n  \"default_attributes\": {\n    \"tier\": {\n      \"web\": 3\n    }\n  }\n}\n", "", 0},
      {{"environment", "delete", "staging"}, "Deleted environment \"staging\"\n", "", 0},
      {{"environment", "delete", "staging", "--profile", "validator"}, "",
       "Error: zarn: DELETE /organizations/acme/environments/staging: 403: 'acme-validator' is a validator and may "
       "only create clients\n",
       1},
      {{"environment", "list"}, "prod\n", "", 0},
  });
  // Both file edits are sent, even the one whose content matched the stored environment. With
  // --file there is no "unchanged" shortcut.
  EXPECT_EQ(s.count("PUT", "/organizations/acme/environments/prod"), 2);
}

}  // namespace
}  // namespace zarn::testing::e2e
