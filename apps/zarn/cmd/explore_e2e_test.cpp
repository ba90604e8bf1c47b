// zarn explore in a real terminal (tmux) against the local Zarn Server: the keys a person
// types, what the screen shows, and what changes on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <sstream>

#include "testing/e2e.h"
#include "testing/e2e_terminal.h"
#include "testing/tmux.h"
#include "zarn-api/client.h"

namespace zarn::testing::e2e {
namespace {

using Value = platform::json::Value;

// The pane runs zarn explore in the home, then records how it ended.
std::string paneCommand(const ServerHome& h, const Tmux& t, const std::string& args = "") {
  // The env -u options stop the tester's own shell from choosing a profile or turning colour off,
  // and HOME points the program at the test's credentials. args goes in as shell text, so
  // "--profile nope" reaches the program as two arguments.
  return "cd " + h.dir.string() + " && env -u ZARN_PROFILE -u HULO_PROFILE -u NO_COLOR HOME=" + h.dir.string() +
         " " + ZARN_BIN + " explore " + args + afterExit(t);
}

// alice's own client, to look at the server the way the program does.
std::shared_ptr<api::Client> alice(const ServerHome& h) {
  // Her key comes from the test home and the calls go straight to the server's URL, so a test can
  // check what was stored and not just what the screen says.
  auto key = api::LoadKeyFile((h.dir / ".zarn" / "alice.pem").string());
  EXPECT_TRUE(key);
  return *api::NewClient(h.server->URL(), "acme", "alice", *key);
}

// Callers::Every puts several profiles in the credentials file, which is what makes the profile
// picker appear; the tests with a plain ServerHome start at the type menu.
TEST(ExploreTerminal, PicksAProfileBrowsesFiltersSearchesAndQuits) {
  ServerHome h(Callers::Every);
  // The nodes are chosen so that counts tell the steps apart: three in total, two with "web" in
  // the name, and the same two in prod. db01 is seeded last but expected first, so the list must
  // be sorted.
  h.seed("nodes", {Value{{"name", "web01"}, {"hulo_environment", "prod"}, {"run_list", {"role[web]"}},
                         {"automatic", {{"platform", "ubuntu"}, {"platform_version", "24.04"}}}},
                   Value{{"name", "web02"}, {"hulo_environment", "prod"}, {"run_list", Value::array()}},
                   Value{{"name", "db01"}, {"hulo_environment", "_default"}, {"run_list", Value::array()}}});
  Tmux t;
  t.Start(paneCommand(h, t), 120, 32);
  ASSERT_TRUE(t.WaitForText("Select a profile")) << t.Screen();
  // The picker opens on bob, so one Down reaches default, whose name the next screen shows in
  // brackets.
  EXPECT_NE(t.Screen().find("▶ bob"), std::string::npos) << t.Screen();
  t.Keys("Down Enter");
  ASSERT_TRUE(t.WaitForText("Object types")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("[default]")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("API v")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("▶ db01")) << t.Screen();
  // The summary pane fills in for the row the cursor rests on.
  t.Keys("Down");
  // This line is built from the node's automatic attributes, platform and platform_version, which
  // web01 alone has.
  ASSERT_TRUE(t.WaitForText("web01 - ubuntu 24.04")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("role[web]")) << t.Screen();

  t.Keys("/");
  // Upper case on purpose: the filter must ignore case, keeping web01 and web02 while db01 goes.
  t.Type("WEB");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("db01") == std::string::npos; })) << t.Screen();
  EXPECT_NE(t.Screen().find("web02"), std::string::npos);
  // Here esc clears the filter and stays in the list, so db01 comes back.
  esc(t);
  ASSERT_TRUE(t.WaitForText("db01")) << t.Screen();

  // An empty search runs *:* and narrows the full list to the matches.
  t.Keys("s");
  ASSERT_TRUE(t.WaitForText("Search Nodes")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("node: *:*  (3)")) << t.Screen();
  t.Keys("s");
  ASSERT_TRUE(t.WaitForText("Search Nodes")) << t.Screen();
  // C-u empties the field first, so text already in the prompt can't run into the new query. Of
  // the three nodes, db01 is in _default, which leaves the (2) expected below.
  t.Keys("C-u");
  t.Type("hulo_environment:prod");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("node: hulo_environment:prod  (2)")) << t.Screen();

  // The detail view of a node.
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("Nodes › web01")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("\"hulo_environment\": \"prod\"")) << t.Screen();
  esc(t);
  t.Keys("q");
  expectRestored(t, "Nodes");
}

// Each change is confirmed twice, by the message on screen and by reading the object back through
// alice's client.
TEST(ExploreTerminal, EditsARoleCreatesAClientAndDeletes) {
  ServerHome h;
  h.seed("roles", {Value{{"name", "web"}, {"description", "old"}, {"run_list", Value::array()}},
                   Value{{"name", "db"}, {"description", "x"}, {"run_list", Value::array()}}});
  Tmux t;
  t.Start(paneCommand(h, t), 120, 32);  // one profile: straight to the type menu
  ASSERT_TRUE(t.WaitForText("Object types")) << t.Screen();
  t.Keys("Down Enter");
  ASSERT_TRUE(t.WaitForText("▶ db")) << t.Screen();
  // Roles are listed by name, so the cursor starts on db and one Down moves it to web.
  t.Keys("Down");
  ASSERT_TRUE(t.WaitForText("Description")) << t.Screen();

  // Edit the description in the JSON editor and save.
  t.Keys("e");
  ASSERT_TRUE(t.WaitForText("\"description\": \"old\"")) << t.Screen();
  // Three steps down bring the editor's cursor to the description, and Enter opens its value with
  // the old text filled in.
  t.Keys("j j j Enter");
  ASSERT_TRUE(t.WaitForText("› \"old\"")) << t.Screen();
  t.Keys("C-u");
  // The field takes raw JSON, so the quotes are part of what is typed.
  t.Type("\"web tier\"");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("\"description\": \"web tier\"")) << t.Screen();
  // Enter changed just the document in the editor; C-d is what sends it to the server.
  t.Keys("C-d");
  ASSERT_TRUE(t.WaitForText("✓ Updated web")) << t.Screen();
  auto c = alice(h);
  auto role = c->Roles.Get(api::Context(), "web");
  ASSERT_TRUE(role.ok()) << role.err.message();
  EXPECT_EQ(role.value.Description, "web tier");

  // Delete: n cancels, y deletes.
  t.Keys("Home d");
  ASSERT_TRUE(t.WaitForText("Delete db? (y/N)")) << t.Screen();
  t.Keys("n");
  // Waiting for the prompt to go makes sure the n was handled before the server is asked whether
  // db is still there.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("(y/N)") == std::string::npos; })) << t.Screen();
  EXPECT_TRUE(c->Roles.Get(api::Context(), "db").ok());
  t.Keys("d");
  ASSERT_TRUE(t.WaitForText("Delete db? (y/N)")) << t.Screen();
  t.Keys("y");
  ASSERT_TRUE(t.WaitForText("✓ Deleted db")) << t.Screen();
  EXPECT_FALSE(c->Roles.Get(api::Context(), "db").ok());

  // A new client: its private key is shown once.
  t.Keys(":");
  ASSERT_TRUE(t.WaitForText("Object types")) << t.Screen();
  // The menu opens on the current type, here Roles, so two steps down reach Clients. From the top
  // of the menu the same keys would land elsewhere.
  t.Keys("Down Down Enter");
  ASSERT_TRUE(t.WaitForText("▶ alice")) << t.Screen();
  t.Keys("n");
  ASSERT_TRUE(t.WaitForText("\"name\": \"new-client\"")) << t.Screen();
  // The template is saved untouched, so the client gets its placeholder name, new-client.
  t.Keys("C-d");
  ASSERT_TRUE(t.WaitForText("One-time private key — copy it now, it will not be shown again:")) << t.Screen();
  EXPECT_NE(t.Screen().find("Created new-client"), std::string::npos) << t.Screen();
  EXPECT_NE(t.Screen().find("-----BEGIN"), std::string::npos) << t.Screen();
  t.Keys("x");
  ASSERT_TRUE(t.WaitForText("new-client")) << t.Screen();
  // The wait above can't prove the key view has closed, because that view also contains "Created
  // new-client". The loss of the "One-time" text does.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("One-time") == std::string::npos; }));
  EXPECT_TRUE(c->Clients.Get(api::Context(), "new-client").ok());
  // Leaves with C-c where the other tests use q, so both ways out are checked for restoring the
  // terminal.
  t.Keys("C-c");
  expectRestored(t, "Clients");
}

// The objects are created before the terminal starts, so the lists are complete when first loaded.
// The test then goes down two levels in three object types.
TEST(ExploreTerminal, DrillsIntoBagsCookbooksAndPolicyGroupsAndDownloads) {
  ServerHome h;
  std::filesystem::create_directories(h.dir / "cookbooks" / "web" / "recipes");
  h.write("cookbooks/web/metadata.json", R"({"name":"web","version":"1.2.0","maintainer":"Ops"})");
  h.write("cookbooks/web/recipes/default.rb", "package 'nginx'\n");
  // Uploading with the program itself means the download further down can be compared with the
  // recipe written here.
  auto up = h.run({"cookbook", "upload", "web", "--cookbook-path", (h.dir / "cookbooks").string()});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  auto c = alice(h);
  api::Context ctx;
  ASSERT_TRUE(c->DataBags.Create(ctx, "secrets").ok());
  ASSERT_TRUE(c->DataBags.Items("secrets").Create(ctx, Value{{"id", "db"}, {"password", "p"}}).ok());
  auto put = c->PolicyGroups.PutPolicy(ctx, "prod", "base",
                                       R"({"revision_id":"rev1","name":"base","run_list":["recipe[web]"],"cookbook_locks":{}})");
  ASSERT_TRUE(put.ok()) << put.err.message();

  Tmux t;
  t.Start(paneCommand(h, t), 120, 32);
  ASSERT_TRUE(t.WaitForText("Object types")) << t.Screen();
  // Data Bags › secrets › db
  for (int i = 0; i < 6; i++) t.Keys("Down");
  // Six steps below Nodes, the first type, is Data Bags.
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("▶ secrets")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("Data Bags › secrets")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("▶ db")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("Top Keys")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("\"password\": \"p\"")) << t.Screen();
  // Two levels to climb: from the item's JSON to the items of secrets, then to the list of bags.
  esc(t);
  esc(t);
  ASSERT_TRUE(t.WaitForText("▶ secrets")) << t.Screen();

  // Cookbooks › web › 1.2.0, downloaded into a folder.
  t.Keys(": Down Enter");
  // Since the menu opens on the current type, one step down from Data Bags is Cookbooks; later,
  // two steps down from Cookbooks give Policy Groups.
  ASSERT_TRUE(t.WaitForText("▶ web")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("▶ 1.2.0")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("Ops")) << t.Screen();
  t.Keys("D");
  ASSERT_TRUE(t.WaitForText("Download 1.2.0 to directory")) << t.Screen();
  t.Keys("C-u");
  // A relative path, resolved against the pane's working directory. paneCommand changes into the
  // home first, so the files land in h.dir/out.
  t.Type("out");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("✓ Downloaded 1.2.0 to out")) << t.Screen();
  EXPECT_EQ(readFile(h.dir / "out" / "recipes" / "default.rb"), "package 'nginx'\n");
  // Searched for the name and not compared whole, unlike the recipe, which must match exactly.
  EXPECT_NE(readFile(h.dir / "out" / "metadata.json").find("\"web\""), std::string::npos);

  // Policy Groups › prod › base
  t.Keys(": Down Down Enter");
  ASSERT_TRUE(t.WaitForText("▶ prod")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("Policy Groups › prod")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("rev1")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("recipe[web]")) << t.Screen();
  t.Keys("q");
  expectRestored(t, "Policy Groups");
}

// The first list is loaded while the server is up, so the failure strikes a running session and
// not the start.
TEST(ExploreTerminal, ServerDyingMidSessionShowsTheErrorAndQuitsCleanly) {
  ServerHome h;
  h.seed("nodes", {Value{{"name", "web01"}, {"run_list", Value::array()}}});
  Tmux t;
  t.Start(paneCommand(h, t), 100, 24);
  ASSERT_TRUE(t.WaitForText("Object types")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("▶ web01")) << t.Screen();
  h.server->Stop();
  esc(t);
  // Roles has not been loaded yet, so opening it needs a request, which now fails.
  t.Keys("Down Enter");
  ASSERT_TRUE(t.WaitForText("✗ ")) << t.Screen();
  // The table header must still be drawn beside the error: the session goes on, and q still quits
  // it in the normal way.
  ASSERT_TRUE(t.WaitForText("  NAME")) << t.Screen();
  t.Keys("q");
  expectRestored(t, "Roles");
}

TEST(ExploreTerminal, StartErrors) {
  ServerHome h;
  // Output redirected: refused at once.
  auto r = h.run({"explore"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: zarn explore needs an interactive terminal — run it from a normal shell session\n");

  struct Case {
    std::string args, credentials, want;
  };
  // An empty credentials field keeps the file as it is. The second case overwrites the file in the
  // home both cases share, so a case that needs real profiles has to come before it.
  const std::vector<Case> cases = {
      {"--profile nope", "", "Error: profile \"nope\" is not in the credentials file"},
      {"", "# nothing yet\n", "Error: we couldn't find any profiles to explore. Run `zarn config create` to set one up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    if (!c.credentials.empty()) std::ofstream(h.credentials()) << c.credentials;
    // A new Tmux for each case has its own directory, so the status and error files can't be left
    // over from the case before.
    Tmux t;
    t.Start(paneCommand(h, t, c.args), 100, 24);
    ASSERT_TRUE(t.WaitForFile(t.dir + "/status.txt")) << t.Screen();
    ASSERT_TRUE(t.WaitForText("EXITED")) << t.Screen();
    EXPECT_EQ(readFile(t.dir + "/status.txt"), "EXITED=1\n");
    EXPECT_EQ(readFile(t.dir + "/err.txt"), c.want + "\n");
  }
}

}  // namespace
}  // namespace zarn::testing::e2e
