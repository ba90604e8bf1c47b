// Users, their passwords and their keys through the built program against the local server.
#include "testing/e2e.h"

namespace zarn::testing::e2e {
namespace {

bool isPrivateKey(const std::string& s) {
  return s.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) == 0 && s.find("-----END RSA PRIVATE KEY-----\n") != std::string::npos;
}

// secretAbsent: a secret the program was given appears in none of its outputs.
void secretAbsent(const Output& r, const std::string& secret) {
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

TEST(UserE2E, EveryVerb) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  const std::string secret = "correct-horse-battery";

  auto made = s.run({"user", "create", "carol", "--profile", "pivotal", "--email", "carol@example.com", "--first-name",
                     "Carol", "--last-name", "Jones", "--password", secret});
  EXPECT_EQ(made.exitCode, 0);
  EXPECT_TRUE(isPrivateKey(made.out)) << made.out;
  EXPECT_EQ(made.err, "Created user \"carol\". Save this key now. The server won't show it to you again:\n");
  secretAbsent(made, secret);
  auto posted = s.bodies("POST", "/users");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], R"({"username":"carol","email":"carol@example.com","first_name":"Carol","last_name":"Jones",)"
                       R"("password":")" + secret + R"(","create_key":true})");
  // The printed key signs as carol.
  std::ofstream(s.dir / "carol.pem") << made.out;
  s.addProfile("carol", "carol", s.dir / "carol.pem");

  std::string keyFile = s.path("dave.pem");
  s.check({
      {{"user", "list", "--profile", "pivotal"}, "bob\ncarol\npivotal\n", "", 0},
      {{"user", "list", "--profile", "pivotal", "--format", "json"}, "[\n  \"bob\",\n  \"carol\",\n  \"pivotal\"\n]\n",
       "", 0},
      {{"user", "show", "carol", "--profile", "carol"},
       "{\n  \"username\": \"carol\",\n  \"email\": \"carol@example.com\",\n  \"first_name\": \"Carol\",\n  "
       "\"last_name\": \"Jones\"\n}\n",
       "", 0},
      {{"user", "create", "dave", "--profile", "pivotal", "-f", keyFile, "--display-name", "Dave"},
       "Created user \"dave\" (key written to " + keyFile + ")\n", "", 0},
      {{"user", "create", "dave", "--profile", "pivotal"}, "", "Error: zarn: POST /users: 409: User already exists\n", 1},
      {{"user", "create", "eve", "--profile", "bob"}, "",
       "Error: zarn: POST /users: 403: only a superuser may do that; 'bob' is not one\n", 1},
      {{"user", "list", "--profile", "bob"}, "",
       "Error: zarn: GET /users: 403: only a superuser may do that; 'bob' is not one\n", 1},
      {{"user", "show", "nope", "--profile", "pivotal"}, "", "Error: zarn: GET /users/nope: 404: Cannot load user nope\n",
       1},
      {{"user", "show", "dave", "--profile", "pivotal", "--format", "json"},
       "{\n  \"username\": \"dave\",\n  \"display_name\": \"Dave\"\n}\n", "", 0},
      {{"user", "edit", "dave", "--profile", "pivotal", "--file",
        s.write("same.json", R"({"username":"dave","display_name":"Dave"})")},
       "Updated user \"dave\"\n", "", 0},
      {{"user", "edit", "dave", "--profile", "pivotal", "--file", s.write("new.json", R"({"email":"d@example.com"})")},
       "Updated user \"dave\"\n", "", 0},
      {{"user", "show", "dave", "--profile", "pivotal"}, "{\n  \"username\": \"dave\",\n  \"email\": \"d@example.com\"\n}\n",
       "", 0},
  });
  EXPECT_TRUE(isPrivateKey(readFile(keyFile)));
  EXPECT_EQ(mode(keyFile), 0600u);
  EXPECT_EQ(s.count("PUT", "/users/dave"), 2);

  // Passwords: from the flag, or typed (an empty flag counts as none); never echoed back.
  auto byFlag = s.run({"user", "password", "carol", "--profile", "carol", "--password", "n3w-pass"});
  EXPECT_EQ(byFlag.out, "Updated password for user \"carol\"\n");
  EXPECT_EQ(byFlag.err, "");
  auto typed = s.run({"user", "password", "carol", "--profile", "carol", "--password", ""}, "typed-pass\n");
  EXPECT_EQ(typed.out, "Updated password for user \"carol\"\n");
  EXPECT_EQ(typed.err, "New password: ");
  secretAbsent(typed, "typed-pass");
  auto puts = s.bodies("PUT", "/users/carol");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].find(R"("password":"n3w-pass")"), std::string::npos);
  EXPECT_NE(puts[1].find(R"("password":"typed-pass")"), std::string::npos);
  s.check({
      {{"user", "password", "carol", "--profile", "carol"}, "", "New password: Error: a non-empty password is required\n",
       1, "\n"},
      {{"user", "password", "dave", "--profile", "carol", "--password", "x"}, "",
       "Error: zarn: GET /users/dave: 403: 'carol' may not act on user 'dave'\n", 1},
  });

  // Deleting the bootstrap superuser asks first; only y or yes goes ahead.
  const std::string warning =
      "Warning: \"pivotal\" is the Zarn Server's bootstrap superuser.\n"
      "Deleting it can lock every user out of the server and is rarely what you want.\n"
      "Are you sure you want to delete it? [y/N] ";
  s.check({
      {{"user", "delete", "pivotal", "--profile", "pivotal"}, "", warning + "Aborted. \"pivotal\" was not deleted.\n", 0,
       "\n"},
      {{"user", "delete", "pivotal", "--profile", "pivotal"}, "", warning + "Aborted. \"pivotal\" was not deleted.\n", 0,
       "nope\n"},
      {{"user", "delete", "dave", "--profile", "pivotal"}, "Deleted user \"dave\"\n", "", 0},
      {{"user", "delete", "dave", "--profile", "pivotal"}, "", "Error: zarn: DELETE /users/dave: 404: Cannot load user dave\n",
       1},
      {{"user", "delete", "carol", "--profile", "bob"}, "",
       "Error: zarn: DELETE /users/carol: 403: only a superuser may do that; 'bob' is not one\n", 1},
  });
  EXPECT_EQ(s.count("DELETE", "/users/pivotal"), 0);
  // Y in any case goes ahead.
  auto yes = s.run({"user", "delete", "pivotal", "--profile", "pivotal"}, "Y\n");
  EXPECT_EQ(yes.out, "Deleted user \"pivotal\"\n");
  EXPECT_EQ(yes.err, warning);
  EXPECT_EQ(s.count("DELETE", "/users/pivotal"), 1);
  // --yes skips the question.
  s.server->AddUser("pivotal", s.publicKeys["pivotal"]);
  s.check({{{"user", "delete", "pivotal", "--profile", "pivotal", "--yes"}, "Deleted user \"pivotal\"\n", "", 0}});
}

TEST(UserE2E, Keys) {
  ServerHome s(Callers::Every);
  ASSERT_TRUE(s.server);
  std::string file = s.path("bob-laptop.pem");
  s.check({
      {{"user", "key", "list", "bob", "--profile", "bob"}, "default\n", "", 0},
      {{"user", "key", "create", "bob", "laptop", "--profile", "bob", "-f", file},
       "Added key \"laptop\" to user \"bob\" (key written to " + file + ")\n", "", 0},
      {{"user", "key", "list", "bob", "--profile", "bob", "--format", "json"}, "[\n  \"default\",\n  \"laptop\"\n]\n", "",
       0},
      {{"user", "key", "show", "bob", "laptop"}, "",
       "Error: zarn: GET /users/bob/keys/laptop: 403: 'alice' may not act on user 'bob'\n", 1},
      {{"user", "key", "edit", "bob", "laptop", "--profile", "bob", "--file",
        s.write("exp.json", R"({"expiration_date":"2031-05-01T00:00:00Z"})")},
       "Updated key \"laptop\" on user \"bob\"\n", "", 0},
      {{"user", "key", "delete", "bob", "laptop", "--profile", "bob"}, "Deleted key \"laptop\" from user \"bob\"\n", "", 0},
      {{"user", "key", "show", "bob", "laptop", "--profile", "bob"}, "",
       "Error: zarn: GET /users/bob/keys/laptop: 404: Key 'laptop' not found\n", 1},
  });
  EXPECT_TRUE(isPrivateKey(readFile(file)));
  EXPECT_EQ(mode(file), 0600u);
}

}  // namespace
}  // namespace zarn::testing::e2e
