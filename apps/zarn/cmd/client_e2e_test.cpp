// API clients and their keys through the built program against the local server.
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

const std::string kWarning = ". Save this key now. The server won't show it to you again:\n";

bool isPrivateKey(const std::string& s) {
  return s.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) == 0 && s.size() > 100 &&
         s.find("-----END RSA PRIVATE KEY-----\n") == s.size() - 30;
}

TEST(ClientE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  auto pub = api::signing::PrivateKey::Generate(2048);
  ASSERT_TRUE(pub);
  std::string pubFile = s.write("w2.pub", pub->PublicKeyPEM());

  // Without --key-file the key is all of standard output, the warning all of standard error.
  auto made = s.run({"client", "create", "w1"});
  EXPECT_EQ(made.exitCode, 0);
  EXPECT_TRUE(isPrivateKey(made.out)) << made.out;
  EXPECT_EQ(made.err, "Created client \"w1\"" + kWarning);
  // The key printed is the one the server registered: it signs for w1.
  std::ofstream(s.dir / "w1.pem") << made.out;
  s.addProfile("w1", "w1", s.dir / "w1.pem");

  // With --key-file it goes to the file only, readable by its owner alone; a file that was
  // there is narrowed first.
  std::string keyFile = s.write("w3.pem", "old");
  fs::permissions(keyFile, fs::perms(0644));
  s.check({
      {{"client", "list", "--profile", "w1"}, "acme-validator\nalice\nw1\n", "", 0},
      {{"client", "create", "w2", "--public-key", pubFile}, "Created client \"w2\"\n", "", 0},
      {{"client", "create", "w3", "-f", keyFile}, "Created client \"w3\" (key written to " + keyFile + ")\n", "", 0},
      {{"client", "create", "v1", "--validator", "--profile", "validator", "--key-file", s.path("v1.pem")},
       "Created client \"v1\" (key written to " + s.path("v1.pem") + ")\n", "", 0},
      {{"client", "create", "w1"}, "", "Error: zarn: POST /organizations/acme/clients: 409: Client already exists\n", 1},
      {{"client", "create", "w4", "--public-key", s.path("none.pub")}, "",
       "Error: zarn: read public key: open " + s.path("none.pub") + ": no such file or directory\n", 1},
      {{"client", "list", "--format", "json"},
       "[\n  \"acme-validator\",\n  \"alice\",\n  \"v1\",\n  \"w1\",\n  \"w2\",\n  \"w3\"\n]\n", "", 0},
      {{"client", "show", "v1"}, "{\n  \"name\": \"v1\",\n  \"validator\": true\n}\n", "", 0},
      {{"client", "show", "w2", "--format", "json"}, "{\n  \"name\": \"w2\",\n  \"validator\": false\n}\n", "", 0},
      {{"client", "show", "nope"}, "", "Error: zarn: GET /organizations/acme/clients/nope: 404: Cannot load client nope\n",
       1},
      {{"client", "list", "--profile", "validator"}, "",
       "Error: zarn: GET /organizations/acme/clients: 403: 'acme-validator' is a validator and may only create "
       "clients\n",
       1},
  });
  EXPECT_TRUE(isPrivateKey(readFile(keyFile)));
  EXPECT_EQ(mode(keyFile), 0600u);
  EXPECT_EQ(mode(s.path("v1.pem")), 0600u);

  // The server made the key, but the file can't take it: the command fails, and the key is
  // not printed instead.
  auto unsaved = s.run({"client", "create", "w5", "-f", s.path("no/such/dir/w5.pem")});
  EXPECT_EQ(unsaved.exitCode, 1);
  EXPECT_EQ(unsaved.out, "");
  EXPECT_EQ(unsaved.err,
            "Error: zarn: write key file: open " + s.path("no/such/dir/w5.pem") + ": no such file or directory\n");
  // A public key given means no key pair from the server.
  auto bodies = s.bodies("POST", "/organizations/acme/clients");
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("\"public_key\""), std::string::npos);
  EXPECT_EQ(bodies[1].find("create_key"), std::string::npos);
  EXPECT_NE(bodies[0].find("\"create_key\":true"), std::string::npos);

  // Edit sends the name and the validator flag only; a file's other name gives way to the argument.
  s.check({
      {{"client", "edit", "w2", "--file", s.write("v.json", R"({"name":"w9","validator":true,"public_key":"x"})")},
       "Updated client \"w2\"\n", "", 0},
      {{"client", "show", "w2"}, "{\n  \"name\": \"w2\",\n  \"validator\": true\n}\n", "", 0},
  });
  auto puts = s.bodies("PUT", "/organizations/acme/clients/w2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0], R"({"name":"w2","validator":true})");

  // Re-registration replaces the default key: the old one stops working, the new one signs.
  auto rereg = s.run({"client", "reregister", "w1", "-f", s.path("w1-new.pem")});
  EXPECT_EQ(rereg.out, "Reregistered client \"w1\" (key written to " + s.path("w1-new.pem") + ")\n");
  EXPECT_EQ(rereg.err, "");
  EXPECT_EQ(s.run({"client", "list", "--profile", "w1"}).exitCode, 1);
  s.addProfile("w1new", "w1", s.dir / "w1-new.pem");
  EXPECT_EQ(s.run({"role", "list", "--profile", "w1new"}).exitCode, 0);
  auto rereg2 = s.run({"client", "reregister", "w3"});
  EXPECT_TRUE(isPrivateKey(rereg2.out));
  EXPECT_EQ(rereg2.err, "Reregistered client \"w3\"" + kWarning);

  // A reply without a private key is an error, not a silent success.
  s.server->Script("POST", "/organizations/acme/clients/w2/keys",
                   {{.status = 201, .body = R"({"name":"default","expiration_date":"infinity"})"}});
  s.check({
      {{"client", "reregister", "w2"}, "", "Error: zarn: server returned no private key when reregistering \"w2\"\n", 1},
      {{"client", "reregister", "nope"}, "",
       "Error: zarn: POST /organizations/acme/clients/nope/keys: 404: Cannot load client nope\n", 1},
      {{"client", "delete", "w3"}, "Deleted client \"w3\"\n", "", 0},
      {{"client", "delete", "w3"}, "", "Error: zarn: DELETE /organizations/acme/clients/w3: 404: Cannot load client w3\n",
       1},
  });
}

TEST(ClientE2E, Keys) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  auto pub = api::signing::PrivateKey::Generate(2048);
  ASSERT_TRUE(pub);
  std::string pubFile = s.write("k.pub", pub->PublicKeyPEM());
  std::string base = "/organizations/acme/clients/alice/keys";

  auto made = s.run({"client", "key", "create", "alice", "laptop"});
  EXPECT_TRUE(isPrivateKey(made.out)) << made.out;
  EXPECT_EQ(made.err, "Added key \"laptop\" to client \"alice\"" + kWarning);
  s.check({
      {{"client", "key", "create", "alice", "ci", "--public-key", pubFile, "--expires", "2030-01-01T00:00:00Z"},
       "Added key \"ci\" to client \"alice\"\n", "", 0},
      {{"client", "key", "create", "alice", "ci"}, "",
       "Error: zarn: POST " + base + ": 409: Key 'ci' already exists\n", 1},
      {{"client", "key", "list", "alice"}, "ci\ndefault\nlaptop\n", "", 0},
      {{"client", "key", "list", "alice", "--format", "json"}, "[\n  \"ci\",\n  \"default\",\n  \"laptop\"\n]\n", "", 0},
      {{"client", "key", "list", "nope"}, "",
       "Error: zarn: GET /organizations/acme/clients/nope/keys: 404: Cannot load client nope\n", 1},
      {{"client", "key", "show", "alice", "nope"}, "", "Error: zarn: GET " + base + "/nope: 404: Key 'nope' not found\n",
       1},
  });
  std::string same = s.write("same.json", testing::Value{{"name", ""},
                                                         {"public_key", pub->PublicKeyPEM()},
                                                         {"expiration_date", "2030-01-01T00:00:00Z"}}
                                              .dump());
  std::string regen = s.path("laptop2.pem");
  s.check({
      {{"client", "key", "show", "alice", "ci", "--format", "json"},
       testing::Value{{"name", "ci"}, {"public_key", pub->PublicKeyPEM()}, {"expiration_date", "2030-01-01T00:00:00Z"}}
               .dump(2) +
           "\n",
       "", 0},
      // A file without a name keeps the key's name.
      {{"client", "key", "edit", "alice", "ci", "--file", same}, "Updated key \"ci\" on client \"alice\"\n", "", 0},
      {{"client", "key", "list", "alice"}, "ci\ndefault\nlaptop\n", "", 0},
      // A new name in the file renames the key; the request goes to the old name.
      {{"client", "key", "edit", "alice", "ci", "--file", s.write("rename.json", R"({"name":"build"})")},
       "Updated key \"ci\" on client \"alice\"\n", "", 0},
      {{"client", "key", "list", "alice"}, "build\ndefault\nlaptop\n", "", 0},
      // Asking the server for a new pair brings a private key back, once.
      {{"client", "key", "edit", "alice", "laptop", "--key-file", regen, "--file",
        s.write("regen.json", R"({"create_key":true})")},
       "Updated key \"laptop\" on client \"alice\" (key written to " + regen + ")\n", "", 0},
      {{"client", "key", "delete", "alice", "build"}, "Deleted key \"build\" from client \"alice\"\n", "", 0},
      {{"client", "key", "delete", "alice", "build"}, "",
       "Error: zarn: DELETE " + base + "/build: 404: Key 'build' not found\n", 1},
      {{"client", "key", "list", "alice", "--profile", "validator"}, "",
       "Error: zarn: GET " + base + ": 403: 'acme-validator' is a validator and may only create clients\n", 1},
  });
  EXPECT_EQ(s.count("PUT", base + "/ci"), 2);
  EXPECT_EQ(s.count("PUT", base + "/laptop"), 1);
  EXPECT_TRUE(isPrivateKey(readFile(regen)));
  EXPECT_EQ(mode(regen), 0600u);
}

}  // namespace
}  // namespace zarn::testing::e2e
