// Data bags through the built program against the local server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/json/json.h"
#include "platform/process/process.h"
#include "testing/e2e.h"
#include "testing/e2e_terminal.h"

namespace fs = std::filesystem;
using zarn::platform::process::Options;
using zarn::platform::process::Output;
using Value = zarn::platform::json::Value;

namespace {

// Used both as the content of secret files and as the value of --secret, so an item sealed through
// one can be opened through the other.
const char* kSecret = "our shared secret";

// The shared server home, with the secret files and a profile that names one.
struct World : zarn::testing::e2e::ServerHome {
  // The secret file ends in a Windows line ending on purpose. An item sealed with this file must
  // also open with --secret and the bare text, which works only if the loader drops the "\r\n".
  World() {
    write("secret", std::string(kSecret) + "\r\n");
    write("wrong", "not it\n");
    // The path starts with ~ so that the profile route also covers the expansion of the home
    // directory. The secret is named in this extra profile alone, which leaves the default one
    // free to show the error for a missing secret.
    addProfile("withsecret", "alice", "~/.zarn/alice.pem", "secret_file = \"~/secret\"\n");
  }
  // Hides the run of the base class and covers the common case of arguments plus environment. A
  // test that needs other options has to call ServerHome::run by its full name.
  Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return ServerHome::run(std::move(args), zarn::testing::e2e::RunOptions{"", std::move(env)});
  }
};

// One command line and what it must produce. The environment comes last with an empty default, so
// most steps can leave it out.
struct Step {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact, unless it starts with "~" (then: contains the rest)
  std::string err;  // same rule
  std::map<std::string, std::string> env = {};
};

void expectText(const std::string& got, const std::string& want, const std::string& what, const Step& s) {
  std::string cmd;
  for (auto& a : s.args) cmd += a + " ";
  // An expected text of "~\"encrypted_data\"" passes if the output contains "encrypted_data" with
  // its quotes anywhere. An empty expected text goes to the exact comparison, so it demands that
  // nothing was printed.
  if (!want.empty() && want[0] == '~') {
    EXPECT_NE(got.find(want.substr(1)), std::string::npos) << what << " of " << cmd << ":\n" << got;
  } else {
    EXPECT_EQ(got, want) << what << " of " << cmd;
  }
}

// The steps share one server and run in order, so a later step can rely on what an earlier one
// created. The checks don't stop at a failure, which means one broken step may cause failures in
// those after it; look at the first one.
void runSteps(World& w, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto r = w.run(s.args, s.env);
    EXPECT_EQ(r.exitCode, s.status) << s.args[0] << " " << (s.args.size() > 1 ? s.args[1] : "") << "\n" << r.err;
    expectText(r.out, s.out, "stdout", s);
    expectText(r.err, s.err, "stderr", s);
  }
}

TEST(DatabagE2E, BagsAndPlainItems) {
  World w;
  // The keys are deliberately out of order, at both levels: user, port, opts outside and tls, pool
  // inside. The show step expects id, opts, port, user and pool, tls.
  w.write("mysql.json", R"({"id": "mysql", "user": "app", "port": 3306, "opts": {"tls": true, "pool": 5}})");
  w.write("noid.json", R"({"user": "x"})");
  w.write("pg.json", R"({"id": "pg"})");
  // The same id with another port, so it is accepted as an edit of mysql, while pg.json is refused
  // under that name.
  w.write("mysql2.json", R"({"id": "mysql", "user": "app", "port": 3307})");
  // Follows one bag from an empty server to its deletion. The refused creates come before the
  // valid one for pg, and the listing of mysql and pg then confirms that only the accepted items
  // were stored. Creating the same bag twice with one argument must fail with 409, unlike the form
  // with an item.
  runSteps(w, {
      {{"databag", "list"}, 0, "", ""},
      {{"databag", "list", "--format", "json"}, 0, "[]\n", ""},
      {{"databag", "create", "passwords", "--file", "item.json"}, 1, "",
       "Error: --file sets the new item's JSON, so it needs an item name too: run `zarn databag create passwords "
       "<item> --file item.json`.\n"},
      {{"databag", "create", "passwords"}, 0, "Created data bag \"passwords\"\n", ""},
      {{"databag", "create", "passwords"}, 1, "",
       "Error: zarn: POST /organizations/acme/data: 409: Data bag already exists\n"},
      {{"databag", "show", "passwords", "--format", "json"}, 0, "[]\n", ""},
      {{"databag", "create", "passwords", "mysql", "--file", w.path("mysql.json")}, 0,
       "Created item \"mysql\" in data bag \"passwords\"\n", ""},
      {{"databag", "item", "create", "passwords", "mysql", "--file", w.path("noid.json")}, 1, "",
       "Error: " + w.path("noid.json") + " doesn't say which item it is. Add \"id\": \"mysql\" to it.\n"},
      {{"databag", "item", "create", "passwords", "mysql", "--file", w.path("pg.json")}, 1, "",
       "Error: " + w.path("pg.json") +
           " is the item \"pg\", but you asked for \"mysql\". Change the file's id to \"mysql\", or name \"pg\" on the "
           "command line.\n"},
      {{"databag", "item", "create", "passwords", "pg", "--file", w.path("pg.json")}, 0,
       "Created item \"pg\" in data bag \"passwords\"\n", ""},
      {{"databag", "item", "list", "passwords"}, 0, "mysql\npg\n", ""},
      {{"databag", "list"}, 0, "passwords\n", ""},
      {{"databag", "item", "show", "passwords", "mysql"}, 0,
       // keys sorted like every map, whatever order the item was stored in
       "{\n  \"id\": \"mysql\",\n  \"opts\": {\n    \"pool\": 5,\n    \"tls\": true\n  },\n  \"port\": 3306,\n  "
       "\"user\": \"app\"\n}\n",
       ""},
      {{"databag", "item", "edit", "passwords", "mysql", "--file", w.path("mysql2.json")}, 0,
       "Updated item \"mysql\" in bag \"passwords\"\n", ""},
      {{"databag", "item", "show", "passwords", "nope"}, 1, "",
       "Error: zarn: GET /organizations/acme/data/passwords/nope: 404: Cannot load data bag item nope for data bag "
       "passwords\n"},
      {{"databag", "item", "delete", "passwords", "pg"}, 0, "Deleted item \"pg\" from data bag \"passwords\"\n", ""},
      {{"databag", "delete", "passwords"}, 0, "Deleted data bag \"passwords\"\n", ""},
      {{"databag", "show", "passwords"}, 1, "",
       "Error: zarn: GET /organizations/acme/data/passwords: 404: Cannot load data bag passwords\n"},
  });
  // the two-argument create accepts an existing bag and prints only the item line
  runSteps(w, {
      {{"databag", "create", "creds"}, 0, "Created data bag \"creds\"\n", ""},
      {{"databag", "create", "creds", "pg", "--file", w.path("pg.json")}, 0,
       "Created item \"pg\" in data bag \"creds\"\n", ""},
  });
}

TEST(DatabagE2E, EncryptedItems) {
  World w;
  w.write("db.json", R"({"port": 5432, "id": "db", "password": "hunter2"})");
  w.write("db2.json", R"({"id": "db", "password": "hunter3"})");
  // The file has port first, so this text also checks that decrypted items are printed with sorted
  // keys.
  std::string decrypted = "{\n  \"id\": \"db\",\n  \"password\": \"hunter2\",\n  \"port\": 5432\n}\n";
  // The first steps fail while looking for a secret, so the create that follows still finds the
  // name db free. The item is then sealed once and opened through each source in turn: flag file,
  // both environment variables, profile and literal. Every one must print the same plaintext.
  runSteps(w, {
      {{"databag", "create", "creds"}, 0, "Created data bag \"creds\"\n", ""},
      {{"databag", "secret", "create", "creds", "db", "--file", w.path("db.json")}, 1, "",
       "Error: we need an encrypted data bag secret but couldn't find one. Pass --secret-file <path> (or --secret "
       "<literal>), set $ZARN_SECRET_FILE, or add a secret_file key to your credentials profile.\n"},
      {{"databag", "secret", "create", "creds", "db", "--secret", "x", "--secret-file", "y"}, 1, "",
       "Error: can't use --secret and --secret-file together \u2014 pick one\n"},
      {{"databag", "secret", "show", "creds", "db", "--secret-file", w.path("missing")}, 1, "",
       "Error: we couldn't read the data bag secret at " + w.path("missing") + ": no such file or directory\n"},
      {{"databag", "secret", "create", "creds", "db", "--file", w.path("db.json"), "--secret-file", w.path("secret")},
       0, "Created encrypted item \"db\" in data bag \"creds\"\n", ""},
      // stored wrappers, no secret needed
      {{"databag", "item", "show", "creds", "db"}, 0, "~\"encrypted_data\"", ""},
      {{"databag", "secret", "show", "creds", "db", "--secret-file", w.path("secret")}, 0, decrypted, ""},
      {{"databag", "secret", "show", "creds", "db"}, 0, decrypted, "", {{"ZARN_SECRET_FILE", w.path("secret")}}},
      {{"databag", "secret", "show", "creds", "db"}, 0, decrypted, "", {{"HULO_SECRET_FILE", w.path("secret")}}},
      {{"databag", "secret", "show", "creds", "db", "--profile", "withsecret"}, 0, decrypted, ""},
      {{"databag", "secret", "show", "creds", "db", "--secret", kSecret}, 0, decrypted, ""},
      {{"databag", "secret", "show", "creds", "db", "--secret-file", w.path("wrong")}, 1, "",
       "Error: couldn't decrypt item \"db\" in data bag \"creds\" \u2014 wrong secret? Check your --secret-file or the "
       "secret_file key in your profile.\n"},
      {{"databag", "secret", "edit", "creds", "db", "--file", w.path("db2.json"), "--secret-file", w.path("secret")},
       0, "Updated encrypted item \"db\" in bag \"creds\"\n", ""},
      {{"databag", "secret", "show", "creds", "db", "--secret-file", w.path("secret"), "--format", "json"}, 0,
       "{\n  \"id\": \"db\",\n  \"password\": \"hunter3\"\n}\n", ""},
  });
  // already-encrypted values and plain items
  auto stored = w.run({"databag", "item", "show", "creds", "db"});
  // The output of the plain show is saved as it came, id and sealed values together. Passing it to
  // secret create is the mistake that encryptItemError explains.
  w.write("sealed.json", stored.out);
  w.write("plain.json", R"({"id": "plain", "v": 1})");
  // Taken after the earlier steps, which have already posted to this bag, so that the check at the
  // end counts only the steps below. The sealed item must be refused on the workstation: db
  // already exists, and a request that got through would have met a conflict instead of this
  // message.
  int posts = w.server->Count("POST", "/organizations/acme/data/creds");
  runSteps(w, {
      {{"databag", "secret", "create", "creds", "db", "--file", w.path("sealed.json"), "--secret", kSecret}, 1, "",
       "Error: item \"db\" for data bag \"creds\" already holds encrypted values, and encrypting them again would "
       "make it unreadable. Give us the plaintext values instead (`zarn databag secret show creds db` prints them), "
       "or store the encrypted item as-is with `zarn databag item create` or `edit`.\n"},
      {{"databag", "item", "create", "creds", "plain", "--file", w.path("plain.json")}, 0,
       "Created item \"plain\" in data bag \"creds\"\n", ""},
      {{"databag", "secret", "show", "creds", "plain", "--secret", kSecret}, 1, "",
       "Error: item \"plain\" in data bag \"creds\" isn't encrypted \u2014 read it with `zarn databag item show creds "
       "plain` instead.\n"},
  });
  EXPECT_EQ(w.server->Count("POST", "/organizations/acme/data/creds"), posts + 1);  // only the plain create
}

// Items in the editor in a real terminal: an untouched item sends nothing, the id can't be
// changed, and an encrypted item is shown decrypted and sealed again when saved.
TEST(DatabagE2E, ItemsInTheTerminalEditor) {
  using zarn::testing::Tmux;
  using zarn::testing::e2e::runInTerminal;
  World w;
  // One plain and one encrypted item, so the same editor can be tested with and without a secret.
  w.write("db.json", R"({"id": "db", "user": "app"})");
  w.write("sec.json", R"({"id": "sec", "password": "hunter2"})");
  runSteps(w, {
      {{"databag", "create", "creds"}, 0, "Created data bag \"creds\"\n", ""},
      {{"databag", "item", "create", "creds", "db", "--file", w.path("db.json")}, 0,
       "Created item \"db\" in data bag \"creds\"\n", ""},
      {{"databag", "secret", "create", "creds", "sec", "--file", w.path("sec.json"), "--secret-file",
        w.path("secret")},
       0, "Created encrypted item \"sec\" in data bag \"creds\"\n", ""},
  });
  const std::string items = "/organizations/acme/data/creds/";
  // C-d saves and closes the editor. Pressed straight away it hands back the item as it was, which
  // must take the unchanged branch.
  auto r = runInTerminal(w, {"databag", "item", "edit", "creds", "db"}, "edit — ↑/↓ move",
                         [](Tmux& t) { t.Keys("C-d"); });
  EXPECT_EQ(r.out, "Item \"db\" in bag \"creds\" unchanged\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, "0\n");

  // The id names the item: the editor refuses to save another one, and Esc then leaves.
  r = runInTerminal(w, {"databag", "item", "edit", "creds", "db"}, "edit — ↑/↓ move", [](Tmux& t) {
    t.Keys("j Enter");
    // Waiting for the old value shows that the field is open for input before any typing starts;
    // otherwise the keys could arrive too early. An ASSERT in this lambda leaves only the lambda,
    // so the checks after runInTerminal still run.
    ASSERT_TRUE(t.WaitForText("› \"db\"")) << t.Screen();
    // Clears the old value first, so that the field holds just "other" and not a mixture of both.
    t.Keys("C-u");
    t.Type("\"other\"");
    t.Keys("Enter");
    ASSERT_TRUE(t.WaitForText("\"id\": \"other\"")) << t.Screen();
    t.Keys("C-d");
    // The text comes from dataBagItemValidator. Finding it on the screen shows that the save was
    // refused and the editor is still open with the user's change.
    ASSERT_TRUE(t.WaitForText("the item's \"id\" has to stay \"db\", since it names the item")) << t.Screen();
    t.Keys("Escape");
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: zarn: edit aborted\n");
  EXPECT_EQ(r.status, "1\n");
  // Covers both sessions so far: neither the untouched item nor the abandoned edit may reach the
  // server.
  EXPECT_EQ(w.server->Count("PUT", items + "db"), 0);

  // An encrypted item is edited in the clear and stored sealed again.
  std::vector<std::string> secretEdit = {"databag", "secret", "edit", "creds", "sec", "--secret-file", w.path("secret")};
  r = runInTerminal(w, secretEdit, "edit — ↑/↓ move", [](Tmux& t) { t.Keys("C-d"); });
  EXPECT_EQ(r.out, "Encrypted item \"sec\" in bag \"creds\" unchanged\n");
  EXPECT_EQ(r.status, "0\n");
  r = runInTerminal(w, secretEdit, "edit — ↑/↓ move", [](Tmux& t) {
    t.Keys("j j j Enter");
    // Makes sure the cursor has landed on the password and that the editor shows it decrypted,
    // before the value is replaced.
    ASSERT_TRUE(t.WaitForText("› \"hunter2\"")) << t.Screen();
    t.Keys("C-u");
    t.Type("\"hunter3\"");
    t.Keys("Enter");
    ASSERT_TRUE(t.WaitForText("\"password\": \"hunter3\"")) << t.Screen();
    t.Keys("C-d");
  });
  EXPECT_EQ(r.out, "Updated encrypted item \"sec\" in bag \"creds\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, "0\n");
  // Exactly one, because the unchanged session before this one must not have sent anything.
  EXPECT_EQ(w.server->Count("PUT", items + "sec"), 1);
  auto sealed = w.run({"databag", "item", "show", "creds", "sec", "--format", "json"});
  EXPECT_NE(sealed.out.find("\"encrypted_data\""), std::string::npos) << sealed.out;
  // The search is for "hunter" without its digit, so it would catch the old value as well as the
  // new one in the stored item.
  EXPECT_EQ(sealed.out.find("hunter"), std::string::npos) << sealed.out;
  runSteps(w, {{{"databag", "secret", "show", "creds", "sec", "--secret-file", w.path("secret"), "--format", "json"},
                0, "{\n  \"id\": \"sec\",\n  \"password\": \"hunter3\"\n}\n", ""}});
}

// A secret file that is there but can't give a secret: empty, unreadable (for an unprivileged
// user; root reads any file), or a folder. Nothing is sent for any of them.
TEST(DatabagE2E, SecretFilesThatCantBeUsed) {
  World w;
  // The item is put in through the server object and not through the program, so no working secret
  // is needed to set up the test.
  ASSERT_TRUE(w.server->PutDataBagItem("acme", "creds", Value{{"id", "db"}, {"password", "x"}}));
  w.write("new.json", R"({"id": "new", "password": "p"})");
  w.write("empty", "");
  // The content is a usable secret, so the permissions are the only thing that can make this case
  // fail.
  w.write("locked", kSecret);
  fs::permissions(w.path("locked"), fs::perms::none);
  fs::create_directories(w.path("folder"));
  // Under root the program runs as another user, who has to enter these folders and read the
  // profile and the key. Without the wider permissions it could stop there with a different error
  // and never get to the secret file.
  fs::permissions(w.dir, fs::perms(0755));
  fs::permissions(w.dir / ".zarn", fs::perms(0755));
  fs::permissions(w.dir / ".zarn" / "credentials", fs::perms(0644));
  fs::permissions(w.dir / ".zarn" / "alice.pem", fs::perms(0644));
  std::vector<std::string> asNobody;
  // Root could read the locked file in spite of its permissions, so the program is started through
  // setpriv as an unprivileged user. For anyone else the prefix stays empty and the program runs
  // directly.
  if (geteuid() == 0) asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  // Each case takes its own path through readSecretFile. The empty file has a message of its own,
  // while the other two carry the system's reason with a lower-case first letter, such as
  // "permission denied" for "Permission denied".
  struct {
    std::string file, err;
  } cases[] = {
      {w.path("empty"), "Error: the data bag secret file at " + w.path("empty") +
                            " is empty. Put the shared secret in it, or point --secret-file at the right file.\n"},
      {w.path("locked"), "Error: we couldn't read the data bag secret at " + w.path("locked") + ": permission denied\n"},
      {w.path("folder"), "Error: we couldn't read the data bag secret at " + w.path("folder") + ": is a directory\n"},
  };
  // Counts requests of every kind, not just posts. The total must be the same after all three
  // cases, because the secret is resolved before a client is made.
  size_t before = w.server->Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The base class version is called by name because World::run has no way to pass a prefix.
    auto r = w.ServerHome::run({"databag", "secret", "create", "creds", "new", "--file", w.path("new.json"),
                                "--secret-file", c.file},
                               zarn::testing::e2e::RunOptions{.prefix = asNobody});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(w.server->Requests().size(), before);
}

}  // namespace
