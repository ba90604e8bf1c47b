// The node commands as a user runs them, against the local server.
#include <algorithm>
#include <sstream>

#include "testing/e2e.h"
#include "testing/e2e_terminal.h"

namespace {

using zarn::testing::e2e::ServerHome;
using Value = zarn::platform::json::Value;

// Runs the node commands against a local server and checks their exact output, their exit status
// and the requests the server counted. Each test starts its own ServerHome, so no state passes
// between tests, but the steps inside one test build on each other and must stay in order. Nodes
// are created by the commands themselves or seeded straight into the server. The last test drives
// the interactive form through a terminal; the others call the program directly.
struct Step {
  std::vector<std::string> args;
  std::string out;
  // The defaults describe success: a step that gives only arguments and output also demands an
  // empty error stream and status 0.
  std::string err = "";
  int status = 0;
};

// Uses EXPECT, so a failed step doesn't stop the ones after it. Since later steps rely on earlier
// changes, the first failure reported is the one to look at; what names the command.
void runSteps(const ServerHome& h, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto r = h.run(s.args);
    std::string what;
    for (const auto& a : s.args) what += a + " ";
    EXPECT_EQ(r.out, s.out) << what;
    EXPECT_EQ(r.err, s.err) << what;
    EXPECT_EQ(r.exitCode, s.status) << what;
  }
}

// Serves both as the path for counting requests and as part of the expected error messages.
const std::string kNodes = "/organizations/acme/nodes";

TEST(NodeE2E, EveryVerb) {
  ServerHome h;
  // Ends the test when no server came up, as the lines below dereference it.
  ASSERT_TRUE(h.server);
  // The name in the file differs from the argument on purpose: the listing later has to show db01
  // and not "elsewhere".
  auto other = h.write("other.json", R"({"name": "elsewhere", "run_list": ["recipe[db]"], "normal": {"tier": 2}})");

  // All steps share one server. Nine of them change web01: four on its run list, three on its
  // tags, one on its environment and one on its policy. The PUT count after the table depends on
  // that, so adding or removing a changing step means adjusting it.
  runSteps(h, {
      // an empty server
      {{"node", "list"}, ""},
      {{"node", "list", "--format", "json"}, "[]\n"},
      {{"node", "status"}, ""},
      {{"node", "status", "--format", "json"}, "[]\n"},

      // create
      {{"node", "create", "web01", "-E", "prod", "--run-list", "role[base], ntp,"}, "Created node \"web01\"\n"},
      {{"node", "create", "web01"},
       "",
       "Error: zarn: POST " + kNodes + ": 409: Node already exists\n",
       1},
      {{"node", "create", "db01", "--file", other}, "Created node \"db01\"\n"},
      {{"node", "create", "pol1", "--policy-name", "base", "--policy-group", "live"}, "Created node \"pol1\"\n"},
      {{"node", "create", "x", "--policy-name", "base"},
       "",
       "Error: --policy-name and --policy-group must be provided together\n",
       1},
      {{"node", "create", "x", "--policy-name", "base", "--policy-group", "live", "--environment", ""},
       "",
       "Error: --policy-name/--policy-group cannot be combined with --run-list or --environment (use a "
       "run-list/environment or a Policyfile, not both)\n",
       1},

      // list and show
      {{"node", "list"}, "db01\npol1\nweb01\n"},
      {{"node", "list", "--format", "json"}, "[\n  \"db01\",\n  \"pol1\",\n  \"web01\"\n]\n"},
      {{"node", "show", "web01"}, "web01\nRun List     role[base], ntp\nEnvironment  prod\n"},
      {{"node", "show", "pol1"},
       "pol1\nRun List      (none)\nEnvironment   _default\nPolicy Name   base\nPolicy Group  live\n"},
      {{"node", "show", "db01", "--format", "json"},
       "{\n  \"name\": \"db01\",\n  \"run_list\": [\n    \"recipe[db]\"\n  ],\n  \"normal\": {\n    \"tier\": 2\n  }\n}\n"},
      {{"node", "show", "nope"}, "", "Error: zarn: GET " + kNodes + "/nope: 404: node 'nope' not found\n", 1},

      // run list
      {{"node", "run-list", "add", "web01", "ntp, role[web]", "recipe[ntp]"},
       "Run list for node \"web01\" is now: role[base], recipe[ntp], role[web]\n"},
      {{"node", "run-list", "list", "web01"}, "role[base]\nrecipe[ntp]\nrole[web]\n"},
      {{"node", "run-list", "remove", "web01", "ntp"}, "Run list for node \"web01\" is now: role[base], role[web]\n"},
      {{"node", "run-list", "remove", "web01", "ntp"},
       "Node \"web01\" already has that run list, so there's nothing to change: role[base], role[web]\n"},
      {{"node", "run-list", "set", "web01", ","}, "Run list for node \"web01\" is now empty\n"},
      {{"node", "run-list", "set", "web01", ","},
       "Node \"web01\" already has an empty run list, so there's nothing to change\n"},
      {{"node", "run-list", "list", "web01", "--format", "json"}, "[]\n"},
      {{"node", "run-list", "set", "web01", "base", "--format", "json"}, "[\n  \"recipe[base]\"\n]\n"},
      {{"node", "run-list", "add", "nope", "x"}, "", "Error: zarn: GET " + kNodes + "/nope: 404: node 'nope' not found\n", 1},

      // tags
      {{"node", "tag", "set", "web01", "a", "a"}, "Node \"web01\" tags are now: a, a\n"},
      {{"node", "tag", "add", "web01", "a"}, "Node \"web01\" already has those tags, so there's nothing to change: a, a\n"},
      {{"node", "tag", "list", "web01", "--format", "json"}, "[\n  \"a\",\n  \"a\"\n]\n"},
      {{"node", "tag", "add", "web01", "b,c", "--format", "json"}, "[\n  \"a\",\n  \"a\",\n  \"b\",\n  \"c\"\n]\n"},
      {{"node", "tag", "remove", "web01", "a", "b", "c"}, "Node \"web01\" now has no tags\n"},
      {{"node", "tag", "remove", "web01", "a"}, "Node \"web01\" has no tags, so there's nothing to change\n"},
      {{"node", "tag", "list", "web01"}, ""},

      // environment and policy
      {{"node", "environment-set", "web01", "staging"}, "Set node \"web01\" environment to \"staging\"\n"},
      {{"node", "environment-set", "web01", "staging"},
       "Node \"web01\" is already in environment \"staging\", so there's nothing to change\n"},
      {{"node", "policy-set", "web01", "live", "webserver"}, "Set node \"web01\" to policy \"webserver\" in group \"live\"\n"},
      {{"node", "policy-set", "web01", "live", "webserver"},
       "Node \"web01\" already uses policy \"webserver\" in group \"live\", so there's nothing to change\n"},
      {{"node", "show", "web01"},
       "web01\nRun List      recipe[base]\nEnvironment   staging\nPolicy Name   webserver\nPolicy Group  live\n"},

      // status of nodes that never checked in
      {{"node", "status", ""}, "db01   never\npol1   never\nweb01  never\n"},

      // delete
      {{"node", "delete", "pol1"}, "Deleted node \"pol1\"\n"},
      {{"node", "delete", "pol1"}, "", "Error: zarn: DELETE " + kNodes + "/pol1: 404: node 'pol1' not found\n", 1},
      {{"node", "show"}, "", "Error: accepts 1 arg(s), received 0\n", 1},
  });

  // one PUT per change; "nothing to change" sends none
  EXPECT_EQ(h.server->Count("PUT", kNodes + "/web01"), 9);
}

// A node's run list follows the normalisation rule and no other check: only an exact
// "recipe[" or "role[" prefix is kept as it is, nothing inside the brackets is checked, and the
// empty pieces of an argument are dropped before that, so they never become "recipe[]".
TEST(NodeE2E, RunListItemsAreNormalisedNotChecked) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // Seeding skips the create command, so the run list starts out empty without any splitting or
  // normalising having happened.
  h.seed("nodes", {Value{{"name", "web01"}, {"run_list", Value::array()}}});
  // The first argument splits into "Role[db]", a blank piece and "recipe[x". The blank piece and
  // the empty second argument are dropped, which leaves three entries.
  auto r = h.run({"node", "run-list", "add", "web01", "Role[db], ,recipe[x", "", "role[web]"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  // Reads the server's own copy, so the check covers what was sent and not just what the command
  // printed.
  Value stored = h.server->WithState([](zarn::testing::State& st) { return st.orgs["acme"].objects["nodes"]["web01"]; });
  // "Role[db]" has a capital R, matches neither prefix and is wrapped as a recipe name. "recipe[x"
  // has the prefix and is kept without its closing bracket.
  EXPECT_EQ(stored["run_list"], (Value{"recipe[Role[db]]", "recipe[x", "role[web]"}));
  // Two commas with blanks around them leave no entries, so set receives an empty list and clears
  // the three stored above.
  EXPECT_EQ(h.run({"node", "run-list", "set", "web01", ", ,"}).out, "Run list for node \"web01\" is now empty\n");
}

TEST(NodeE2E, EditFromFile) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // The automatic attributes are there to show whether a replacement keeps or drops them; the
  // Platform row of `node show` makes that visible.
  h.seed("nodes", {Value{{"name", "web01"},
                {"hulo_environment", "prod"},
                {"run_list", {"recipe[a]"}},
                {"automatic", {{"platform", "ubuntu"}, {"vuma_time", 1.7e9}}}}});
  // The JSON form of show is the input for the edit below, so this also checks that its output can
  // be fed back through --file.
  auto shown = h.run({"node", "show", "web01", "--format", "json"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;

  // the file replaces the node as it is, without reading it first; the argument names it
  auto same = h.write("same.json", [&] {
    auto v = zarn::platform::json::Parse(shown.out).value();
    // A wrong name in the file must not matter: the PUT is still expected on web01.
    v["name"] = "ignored";
    return v.dump();
  }());
  // Has to be read after the show above, which does a GET of its own, and before the edit, so that
  // the difference is the edit's alone.
  int gets = h.server->Count("GET", kNodes + "/web01");
  auto r = h.run({"node", "edit", "web01", "--file", same});
  EXPECT_EQ(r.out, "Updated node \"web01\"\n") << r.err;
  // The content is the same as what is stored, yet one PUT is expected, because the file path
  // doesn't compare.
  EXPECT_EQ(h.server->Count("PUT", kNodes + "/web01"), 1);
  EXPECT_EQ(h.server->Count("GET", kNodes + "/web01"), gets);
  // The platform is still there because the file carried it, not because the command merged
  // anything.
  EXPECT_EQ(h.run({"node", "show", "web01"}).out, "web01\nPlatform     ubuntu\nRun List     recipe[a]\nEnvironment  prod\n");

  // This file has no automatic attributes. After the edit the Platform row is gone, which shows
  // that the node was replaced and not merged.
  auto changed = h.write("changed.json", R"({"name": "web01", "hulo_environment": "dev", "run_list": []})");
  r = h.run({"node", "edit", "web01", "--file", changed});
  EXPECT_EQ(r.out, "Updated node \"web01\"\n") << r.err;
  EXPECT_EQ(h.server->Count("PUT", kNodes + "/web01"), 2);
  EXPECT_EQ(h.run({"node", "show", "web01"}).out, "web01\nRun List     (none)\nEnvironment  dev\n");

  // Parsing fails before any request is made, so the PUT count checked at the end is still 2.
  auto broken = h.write("broken.json", "{");
  r = h.run({"node", "edit", "web01", "--file", broken});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The JSON
  // parser's own message follows and is left out of the comparison.
  EXPECT_EQ(r.err.rfind("Error: " + broken + " isn't valid JSON: ", 0), 0u) << r.err;
  EXPECT_EQ(h.server->Count("PUT", kNodes + "/web01"), 2);
}

TEST(NodeE2E, Forbidden) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  h.seed("nodes", {Value{{"name", "web01"}, {"run_list", Value::array()}}});
  const std::string msg = "missing delete permission";
  // Only DELETE and PUT on this node are scripted. Other requests get the server's normal answers,
  // so the final list still finds web01.
  h.server->Script("DELETE", kNodes + "/web01", {{.status = 403, .body = R"({"error": [")" + msg + R"("]})"}});
  h.server->Script("PUT", kNodes + "/web01", {{.status = 403, .body = R"({"error": [")" + msg + R"("]})"}});
  // The tag step reads the node first and fails on the write, which is why its error names PUT and
  // not GET. The message text comes from the body's error array.
  runSteps(h, {
      {{"node", "delete", "web01"}, "", "Error: zarn: DELETE " + kNodes + "/web01: 403: " + msg + "\n", 1},
      {{"node", "tag", "add", "web01", "x"}, "", "Error: zarn: PUT " + kNodes + "/web01: 403: " + msg + "\n", 1},
      {{"node", "list"}, "web01\n"},
  });
}

// The widest value of each column decides where the next one starts: two blanks after it.
void expectAligned(const std::string& table, size_t columns) {
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_FALSE(lines.empty());
  // Holds the offset at which each column begins; the first one is 0 and the loop adds the others.
  std::vector<size_t> starts(1, 0);
  // Stops before the last column, since no column follows whose start could be worked out.
  for (size_t col = 0; col + 1 < columns; col++) {
    size_t widest = 0;
    for (const auto& l : lines) {
      // Two blanks end a value, so the single blank in "ubuntu 22.04" doesn't split it. Each row
      // therefore needs a value in every column, or the search would run into the next one.
      size_t end = l.find("  ", starts[col]);
      ASSERT_NE(end, std::string::npos) << l;
      widest = std::max(widest, end - starts[col]);
    }
    // The longest name, such as node-1999, has 9 characters, so the second column starts at 0 + 9
    // + 2 = 11.
    starts.push_back(starts[col] + widest + 2);
    // Each line must have a value beginning exactly at that offset with a blank before it. A row
    // shifted by even one character fails one of the two checks.
    for (const auto& l : lines) {
      ASSERT_GT(l.size(), starts.back()) << l;
      EXPECT_NE(l[starts.back()], ' ') << "column " << col + 1 << " of: " << l;
      EXPECT_EQ(l[starts.back() - 1], ' ') << l;
    }
  }
}

TEST(NodeE2E, StatusOverManyNodesPages) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // Whole seconds are enough, as the ages compared below are minutes or days.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<Value> nodes;
  // Ages grow with i: 864000 seconds are spread over 2000 steps, 432 seconds each. Multiples of 10
  // get no time, and multiples of 3 are Windows nodes.
  for (int i = 0; i < 2000; i++) {
    Value automatic = {{"platform", i % 3 ? "ubuntu" : "windows"},
                       {"platform_version", i % 3 ? "22.04" : "2022"},
                       {"fqdn", "n" + std::to_string(i) + ".example.com"},
                       {"ipaddress", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)}};
    // every tenth node never checked in; the rest spread over the last ten days
    if (i % 10) automatic["vuma_time"] = now - 3600.0 * 24 * 10 * i / 2000;
    nodes.push_back(Value{{"name", "node-" + std::to_string(i)}, {"run_list", Value::array()}, {"automatic", automatic}});
  }
  h.seed("nodes", nodes);

  auto r = h.run({"node", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // One newline per node, so this also shows that the table has no heading line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2000);
  // two pages of the default size
  EXPECT_EQ(h.server->Count("GET", "/organizations/acme/search/node"), 2);
  expectAligned(r.out, 5);
  // node-1 is 432 seconds old, which is 7 whole minutes. The label would turn to 8m at 480
  // seconds, so the run has 48 seconds to spare.
  EXPECT_EQ(r.out.rfind("node-1     7m ago   ubuntu 22.04  n1.example.com     10.0.0.1\n", 0), 0u)
      << r.out.substr(0, 200);
  // nodes that never checked in come after every dated row
  EXPECT_GT(r.out.find(" never "), r.out.rfind(" ago "));
  // Newest first means that smaller ages appear earlier in the text.
  EXPECT_LT(r.out.find("5d ago"), r.out.find("9d ago"));

  // The wildcard also matches nodes without a check-in, such as node-10, so the result holds both
  // kinds of row.
  auto j = h.run({"node", "status", "name:node-1*", "--format", "json"});
  auto rows = zarn::platform::json::Parse(j.out);
  ASSERT_TRUE(rows) << j.out.substr(0, 200);
  EXPECT_EQ(rows->size(), 1111u);  // node-1, node-10..19, node-100..199, node-1000..1999
  // node-1 has the lowest number among the matches with a time, and so the latest check-in.
  EXPECT_EQ((*rows)[0]["name"], "node-1");
  EXPECT_TRUE((*rows)[0].contains("vuma_time"));
  // The last row belongs to a node without a check-in. Its time is 0, which the JSON leaves out,
  // so a reader must expect the key to be absent.
  EXPECT_FALSE(rows->back().contains("vuma_time"));
  EXPECT_EQ(rows->back()["checkin_ago"], "never");
}

}  // namespace

namespace zarn::testing::e2e {
namespace {

// The node form in a real terminal: saving an untouched form sends nothing; a changed
// environment is written back with the name and the attributes the form doesn't show kept.
TEST(NodeE2E, EditInTheNodeForm) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // The normal and automatic attributes are there to be compared after the edit; losing either
  // would mean the form had rebuilt the node from its visible fields.
  h.seed("nodes", {Value{{"name", "web01"},
                         {"hulo_environment", "prod"},
                         {"run_list", {"recipe[a]"}},
                         {"normal", {{"tier", "web"}}},
                         {"automatic", {{"platform", "ubuntu"}}}}});
  // The same command runs three times on the same node: saved untouched, aborted and changed. The
  // first two must leave the node as seeded for the third.
  const std::vector<std::string> args = {"node", "edit", "web01"};

  auto r = runInTerminal(h, args, "Node: web01", [](Tmux& t) { t.Keys("C-d"); });
  EXPECT_EQ(r.out, "Node \"web01\" unchanged\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, "0\n");
  EXPECT_EQ(h.count("PUT", kNodes + "/web01"), 0);

  // Aborting isn't the same as saving without changes: it ends with an error and status 1, though
  // neither sends a PUT.
  r = runInTerminal(h, args, "Node: web01", [](Tmux& t) { t.Keys("Escape"); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: zarn: edit aborted\n");
  EXPECT_EQ(r.status, "1\n");
  EXPECT_EQ(h.count("PUT", kNodes + "/web01"), 0);

  r = runInTerminal(h, args, "Node: web01", [](Tmux& t) {
    // Clears the field first, so the result is "staging" and not text added to "prod".
    t.Keys("C-u");
    t.Type("staging");
    // Waits until the typed text is on the screen, so that the save key doesn't overtake it.
    ASSERT_TRUE(t.WaitForText("staging")) << t.Screen();
    t.Keys("C-d");
  });
  EXPECT_EQ(r.out, "Updated node \"web01\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, "0\n");
  // A count of 1 over all three runs confirms that only the changed form was written.
  EXPECT_EQ(h.count("PUT", kNodes + "/web01"), 1);
  // Reads the node back in JSON form, since the text form doesn't show the normal attributes
  // checked below.
  auto shown = platform::json::Parse(h.run({"node", "show", "web01", "--format", "json"}).out);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["name"], "web01");
  EXPECT_EQ((*shown)["hulo_environment"], "staging");
  EXPECT_EQ((*shown)["run_list"], Value({"recipe[a]"}));
  EXPECT_EQ((*shown)["normal"], Value({{"tier", "web"}}));
  EXPECT_EQ((*shown)["automatic"], Value({{"platform", "ubuntu"}}));
}

}  // namespace
}  // namespace zarn::testing::e2e
