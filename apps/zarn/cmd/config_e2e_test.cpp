// The config commands through the built program: validate against the local Zarn Server and
// the local community site, create from flags and through its prompts.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/closed_port.h"
#include "testing/e2e.h"
#include "testing/test_ca.h"
#include "testing/tmux.h"
#include "testing/vendry-site/vendry_site.h"
#include "zarn-vendry-api/client.h"

namespace zarn::testing::e2e {
namespace {

// A function, not a copy made at start-up: the library's value may not be set yet then.
std::string kPublic() { return vendry_api::DefaultBaseURL; }

std::string keyFile(const ServerHome& h, const std::string& name) {
  auto key = api::signing::PrivateKey::Generate(2048);
  EXPECT_TRUE(key);
  return h.write(name, key ? key->PrivateKeyPEM() : "");
}

// Puts five profiles into one credentials file and compares the complete report, so a change to
// the wording, the order of checks or the order of profiles shows up here. The second half runs
// the same command for a single profile as JSON.
TEST(ConfigValidateE2E, EveryProfileAndEveryCheck) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  auto site = vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  // The port number is read from this object both for the profile's URL and for the expected error
  // text, so the two can't drift apart.
  ClosedPort closed;
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port()) + "/organizations/acme";
  h.addProfile("down", "alice", "~/.zarn/alice.pem", "", down);
  h.addProfile("insecure", "alice", "~/.zarn/alice.pem", "ssl_verify_mode = \":verify_none\"\n");
  // Append mode keeps the profiles written above, and the temporary stream closes at the end of
  // the statement, so the text is on disk before the program runs. The site profile names a key
  // file that is never written. The wrongkey profile has a readable key that isn't alice's, plus
  // an ssl_verify_mode spelling that isn't accepted, so it fails two separate checks.
  std::ofstream(h.credentials(), std::ios::app)
      << "[site]\nclient_name = \"alice\"\nclient_key = \"~/nokey.pem\"\nvendry_site = \"" << (*site)->URL() << "\"\n"
      << "[wrongkey]\nclient_name = \"alice\"\nclient_key = \"" << keyFile(h, "other.pem")
      << "\"\nzarn_server_url = \"" << h.server->ServerURL("acme") << "\"\nssl_verify_mode = \"peer\"\n";

  // One bad profile is enough for exit code 1, even though default and insecure pass. The failures
  // are part of the report on standard output, so standard error stays empty.
  auto r = h.run({"config", "validate"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  const std::string path = h.credentials();
  const std::string nokey = (h.dir / "nokey.pem").string();
  // The list of checks depends on the profile: the ssl_verify_mode line appears where the key is
  // set, and the site profile, having no server URL, is tested against its Vendry instead. A
  // failed check doesn't stop the later ones: wrongkey still gets its key file read and its server
  // contacted after the bad ssl_verify_mode.
  EXPECT_EQ(r.out,
            "Config " + path + " is invalid!\n"
            "✓ Credentials file is valid TOML\n"
            "✓ At least one profile is defined\n"
            "\n"
            "default profile [VALID]\n"
            "  ✓ Client name is configured\n"
            "  ✓ Client key is configured\n"
            "  ✓ An endpoint is configured\n"
            "  ✓ Server URL is valid\n"
            "  ✓ Vendry site URL is valid: using the default " + kPublic() + "\n"
            "  ✓ Client key file is readable\n"
            "  ✓ Server is reachable\n"
            "\n"
            "down profile [INVALID]\n"
            "  ✓ Client name is configured\n"
            "  ✓ Client key is configured\n"
            "  ✓ An endpoint is configured\n"
            "  ✓ Server URL is valid\n"
            "  ✓ Vendry site URL is valid: using the default " + kPublic() + "\n"
            "  ✓ Client key file is readable\n"
            "  ✗ Server is reachable: we couldn't connect to 127.0.0.1:" + std::to_string(closed.port()) +
            " (connect: connection refused). Check that the server is running and that the server URL in your profile is right\n"
            "\n"
            "insecure profile [VALID]\n"
            "  ✓ Client name is configured\n"
            "  ✓ Client key is configured\n"
            "  ✓ An endpoint is configured\n"
            "  ✓ Server URL is valid\n"
            "  ✓ Vendry site URL is valid: using the default " + kPublic() + "\n"
            "  ✓ ssl_verify_mode is valid: Insecure :verify_none mode configured\n"
            "  ✓ Client key file is readable\n"
            "  ✓ Server is reachable\n"
            "\n"
            "site profile [INVALID]\n"
            "  ✓ Client name is configured\n"
            "  ✓ Client key is configured\n"
            "  ✓ An endpoint is configured\n"
            "  ✓ Vendry site URL is valid\n"
            "  ✗ Client key file is readable: zarn: read key file: open " + nokey + ": no such file or directory\n"
            "  ✓ Vendry is reachable\n"
            "\n"
            "wrongkey profile [INVALID]\n"
            "  ✓ Client name is configured\n"
            "  ✓ Client key is configured\n"
            "  ✓ An endpoint is configured\n"
            "  ✓ Server URL is valid\n"
            "  ✓ Vendry site URL is valid: using the default " + kPublic() + "\n"
            "  ✗ ssl_verify_mode is valid: ssl_verify_mode must be :verify_peer or :verify_none\n"
            "  ✓ Client key file is readable\n"
            "  ✗ Server is reachable: zarn: GET /organizations/acme/clients: 401: Failed to authenticate as 'alice': the "
            "signature does not match the registered public key (check the client key and that the local clock is in sync)\n");
  // Just the site profile points at the local site, and it costs a single health request. The
  // other profiles get their default site URL checked for validity, with no reachability line for
  // it.
  EXPECT_EQ((*site)->Count("GET", "/api/v1/health"), 1);

  // One profile, as JSON; the server refusing the listing still counts as reachable.
  h.server->Script("GET", "/organizations/acme/clients", {Fault{.status = 403, .body = R"({"error":["no"]})"}});
  // Naming a profile leaves the others out of the result, so the three invalid ones no longer
  // affect the exit code. The 403 means the signature was accepted but the listing was not
  // permitted, which differs from the 401 that failed wrongkey above.
  r = h.run({"config", "validate", "--profile", "default", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The detail key is present where a check has something to add and is left out otherwise. It
  // doesn't signal failure: both details here belong to checks that passed.
  EXPECT_EQ(r.out, "{\n  \"path\": \"" + path + "\",\n  \"valid\": true,\n  \"top_level_checks\": [\n"
                   "    {\n      \"name\": \"Credentials file is valid TOML\",\n      \"passed\": true\n    },\n"
                   "    {\n      \"name\": \"At least one profile is defined\",\n      \"passed\": true\n    }\n"
                   "  ],\n  \"profiles\": [\n    {\n      \"name\": \"default\",\n      \"valid\": true,\n"
                   "      \"checks\": [\n"
                   "        {\n          \"name\": \"Client name is configured\",\n          \"passed\": true\n        },\n"
                   "        {\n          \"name\": \"Client key is configured\",\n          \"passed\": true\n        },\n"
                   "        {\n          \"name\": \"An endpoint is configured\",\n          \"passed\": true\n        },\n"
                   "        {\n          \"name\": \"Server URL is valid\",\n          \"passed\": true\n        },\n"
                   "        {\n          \"name\": \"Vendry site URL is valid\",\n          \"passed\": true,\n"
                   "          \"detail\": \"using the default " + kPublic() + "\"\n        },\n"
                   "        {\n          \"name\": \"Client key file is readable\",\n          \"passed\": true\n        },\n"
                   "        {\n          \"name\": \"Server is reachable\",\n          \"passed\": true,\n"
                   "          \"detail\": \"the server accepted alice; it isn't allowed to list clients, which is fine "
                   "for this check\"\n        }\n      ]\n    }\n  ]\n}\n");
}

// Covers a directory that loads fully, one with unreadable files beside a good one, one that
// doesn't exist, and a profile that sets no directory at all.
TEST(ConfigValidateE2E, TrustedCertificates) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  auto ca = TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  fs::create_directories(h.dir / "certs" / "one");
  fs::create_directories(h.dir / "certs" / "mixed");
  h.write("certs/one/ca.pem", ca->CertPEM());
  h.write("certs/mixed/ca.crt", ca->CertPEM());
  // The two bad files cover both extensions and two kinds of bad content: text that is no
  // certificate, and an empty file. The good certificate next to them keeps the directory usable.
  h.write("certs/mixed/a.pem", "not a certificate\n");
  h.write("certs/mixed/b.crt", "");
  // Here the directory is given with a tilde and in the next profile as a full path. The report is
  // expected to show the expanded path for both.
  h.addProfile("one", "alice", "~/.zarn/alice.pem", "trusted_certs_dir = \"~/certs/one\"\n");
  h.addProfile("mixed", "alice", "~/.zarn/alice.pem", "trusted_certs_dir = \"" + h.path("certs/mixed") + "\"\n");
  h.addProfile("none", "alice", "~/.zarn/alice.pem", "trusted_certs_dir = \"~/certs/absent\"\n");
  // Validates one profile and cuts out the certificate line of its report. When the line is absent
  // it returns the whole output, which the last expectation relies on and which makes a failure
  // readable.
  auto line = [&](const std::string& profile) {
    auto r = h.run({"config", "validate", "--profile", profile});
    auto at = r.out.find("Trusted certificates load");
    // The cut runs from the indentation through the newline. If the text is found at 100 and its
    // newline at 150, it starts at 94 and takes 150 - 100 + 7 = 57 bytes, the last of them the
    // newline itself.
    return at == std::string::npos ? r.out : r.out.substr(at - 6, r.out.find('\n', at) - at + 7);  // "  ✓ " is six bytes
  };
  EXPECT_EQ(line("one"), "  ✓ Trusted certificates load: trusting 1 certificate file from " + h.path("certs/one") + "\n");
  // Skipped files are named in the detail but don't fail the check, so the line keeps its tick.
  EXPECT_EQ(line("mixed"), "  ✓ Trusted certificates load: we skipped 2 files in " + h.path("certs/mixed") +
                               " because they hold no certificate we could read: a.pem, b.crt\n");
  // A result of 0 from rfind with start position 0 means the line begins with this prefix. The
  // reason after it is left open. The streamed call runs the command again, but gtest evaluates it
  // only if the expectation fails.
  EXPECT_EQ(line("none").rfind("  ✗ Trusted certificates load: ", 0), 0u) << line("none");
  // Without a directory of its own, the profile has no such check.
  EXPECT_EQ(line("default").find("Trusted certificates"), std::string::npos);
}

// All three cases exit with 1 but report in different places. A file that can't be parsed or
// opened is a validation result on standard output, while an unknown profile name is an error on
// standard error with no report.
TEST(ConfigValidateE2E, FileThatDoesNotParseAndMissingProfile) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // The header lacks its closing bracket. "[default" fills columns 1 to 8, so the parser meets the
  // newline at column 9, the position the expected message names.
  const std::string broken = h.write("broken.toml", "[default\nclient_name = \"x\"\n");
  // Each case gives the arguments, the expected standard output, the expected standard error and
  // the exit code. When the file can't be loaded, the report ends after the first top-level check:
  // the JSON has no second check and no profiles key.
  h.check({
      {{"config", "validate", broken},
       "Config " + broken + " is invalid!\n✗ Credentials file is valid TOML: config: we couldn't read " + broken +
           ": toml: line 1, column 9: Error while parsing table header: expected ']', saw '\\n'\n",
       "", 1},
      {{"config", "validate", "--profile", "nope"}, "",
       "Error: there's no profile \"nope\" in " + h.credentials() +
           ". Run `zarn config validate` without --profile to check every profile it has\n",
       1},
      {{"config", "validate", "--config", h.path("missing"), "--format", "json"},
       "{\n  \"path\": \"" + h.path("missing") + "\",\n  \"valid\": false,\n  \"top_level_checks\": [\n    {\n"
       "      \"name\": \"Credentials file is valid TOML\",\n      \"passed\": false,\n      \"detail\": \"config: open " +
           h.path("missing") + ": no such file or directory\"\n    }\n  ]\n}\n",
       "", 1},
  });
  // No network work for a file that could not be read.
  EXPECT_EQ(h.count("GET", "/organizations/acme/clients"), 0);
}

// The cases share one home, so the profiles that succeed pile up in one file, which is compared as
// a whole at the end. That comparison also proves that the refused commands in between wrote
// nothing.
TEST(ConfigCreateE2E, FromFlags) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  // The home comes with a credentials file. Removing it makes the first create start from nothing,
  // so the final file holds just what these commands wrote.
  std::filesystem::remove(h.credentials());
  const std::string path = h.credentials();
  const std::string key = (h.dir / "alice.pem").string();
  const std::string server = h.server->ServerURL("acme");
  const std::string wrote = "\nWrote credentials profile \"%s\" to " + path +
                            "\n\nZarn CLI is now configured and you're ready to go!\n";
  // Fills in the profile name by replacing the two characters of the placeholder. The text is
  // never used as a printf format, so a percent sign in the path would do no harm.
  auto wroteProfile = [&](const std::string& name) {
    std::string s = wrote;
    s.replace(s.find("%s"), 2, name);
    return s;
  };
  // The two server flags may be given together if their values agree, as for the work profile; a
  // difference is refused. Key paths such as ~/alice.pem name no file in this home, and create
  // accepts them: reading the key is left to validate.
  h.check({
      // No server and no site: a profile for the public community site.
      {{"config", "create", "--client-name", "alice", "--client-key", "~/alice.pem"}, wroteProfile("vendry"), "", 0},
      {{"config", "create", "--client-name", "alice", "--client-key", "~/alice.pem", "--profile", "work",
        "--server-url", server, "--zarn-server-url", server + ""},
       wroteProfile("work"), "", 0},
      {{"config", "create", "--client-name", "alice", "--client-key", "k", "--server-url", server,
        "--zarn-server-url", "https://other.example.com/organizations/x"},
       "",
       "Error: --server-url and --zarn-server-url name different servers (" + server +
           " and https://other.example.com/organizations/x). They set the same thing, so pass just one\n",
       1},
      {{"config", "create", "--client-name", "alice", "--client-key", "k", "--hulo-server-url",
        "https://zarn.example.com/"},
       "",
       "Error: the server URL https://zarn.example.com/ doesn't include /organizations/<org>. Add your organization "
       "(for example https://zarn.example.com/organizations/acme), or pass a Vendry with --vendry-site instead\n",
       1},
      {{"config", "create", "--client-key", "k", "--server-url", server}, "", "Error: zarn: --client-name is required\n",
       1},
      {{"config", "create", "--client-name", "alice", "--server-url", server}, "",
       "Error: zarn: --client-key is required\n", 1},
  });
  // ZARN_PROFILE supplies the name when --profile is absent, and it wins over the name vendry that
  // a profile without a server would otherwise get.
  auto r = h.run({"config", "create", "--client-name", "bob", "--client-key", "/k/bob.pem", "--ssl-verify-mode",
                  ":verify_none"},
                 RunOptions{.env = {{"ZARN_PROFILE", "envy"}}});
  EXPECT_EQ(r.out, wroteProfile("envy")) << r.err;
  // The file is written sorted, by profile name and by key within a profile, so envy comes first
  // although it was created last. The tilde in alice's key path has become a full path, and work
  // has no vendry_site because a server was given.
  EXPECT_EQ(readFile(path),
            "[envy]\n  client_key = \"/k/bob.pem\"\n  client_name = \"bob\"\n  ssl_verify_mode = \":verify_none\"\n"
            "  vendry_site = \"" + kPublic() + "\"\n\n"
            "[vendry]\n  client_key = \"" + key + "\"\n  client_name = \"alice\"\n  vendry_site = \"" + kPublic() + "\"\n\n"
            "[work]\n  client_key = \"" + key + "\"\n  client_name = \"alice\"\n  zarn_server_url = \"" + server + "\"\n");
  // The earlier file was removed, so these permissions, read and write for the owner alone, come
  // from the command itself.
  EXPECT_EQ(mode(path), 0600u);
}

// The prompts read standard input one line at a time, so a pipe can answer them in turn.
class ConfigPromptE2E : public ::testing::Test {
 protected:
  // Adds a second profile to the one the home already has, giving the update tests something to
  // tell apart. Its host carries a port and it has a key the prompts don't know, so the tests can
  // see both survive. The snapshot is taken last because it must include this profile.
  void SetUp() override {
    ASSERT_TRUE(h.server);
    std::ofstream(h.credentials(), std::ios::app) << "[staging]\nclient_name = \"sam\"\nclient_key = \"/k/sam.pem\"\n"
                                                     "colour = \"green\"\nzarn_server_url = \"https://stage.example.com:8443/organizations/qa\"\n";
    before = readFile(h.credentials());
  }
  // Runs create with the given text as its whole standard input. USER is fixed because the default
  // client name and key path are built from it: carol and .zarn/carol.pem. The prefix is a command
  // to put in front of the program.
  Output create(const std::string& input, std::vector<std::string> prefix = {}) const {
    return h.run({"config", "create"}, RunOptions{.stdinText = input, .env = {{"USER", "carol"}}, .prefix = prefix});
  }
  ServerHome h;
  // The credentials file as SetUp left it, for tests that must show it was not touched.
  std::string before;
};

// The first run adds prod. After that name, three empty lines accept the site, client name and key
// path; then come the host, the organization and an empty line for the SSL mode.
TEST_F(ConfigPromptE2E, AddReasksAndOffersUpdate) {
  // location, menu (a bad choice first), an empty name, an existing name declined, a new one.
  auto r = create("\nx\n1\n\ndefault\nn\nprod\n\n\n\nzarn.example.com/\nacme\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string path = h.credentials();
  const std::string carolKey = (h.dir / ".zarn" / "carol.pem").string();
  // Piped answers aren't echoed, so prompts follow one another on the same line. A bad menu choice
  // or an empty name repeats the question without printing the menu again.
  EXPECT_EQ(r.out,
            "\nLet's set up your Zarn credentials — press Enter on any prompt to accept the default.\n\n"
            "Credentials file location [" + path + "]: \n"
            "You already have credentials at " + path + " with profiles:\n  - default\n  - staging\n\n"
            "What would you like to do?\n  1) Add a new profile\n  2) Update an existing profile\n"
            "  3) Replace the credentials file\n\n"
            "Choice [1]: Please choose 1, 2, or 3.\n"
            "Choice [1]: New profile name: Profile name can't be empty.\n"
            "New profile name: \nA profile named \"default\" already exists.\n"
            "Update it instead? [Y/n]: New profile name: "
            "Vendry site [" + kPublic() + "]: Client name [carol]: Client key path [" + carolKey + "]: "
            "Hulo server host (optional, e.g. zarn.example.com) []: Hulo server organization []: "
            "SSL verify mode [:verify_peer]: "
            "\nWrote credentials profile \"prod\" to " + path + "\n\nZarn CLI is now configured and you're ready to go!\n");
  auto after = readFile(path);
  // The host was typed without a scheme and with a trailing slash. The stored URL has https added
  // and the slash dropped before /organizations/acme is joined on.
  EXPECT_NE(after.find("[prod]\n  client_key = \"" + carolKey + "\"\n  client_name = \"carol\"\n"
                       "  ssl_verify_mode = \":verify_peer\"\n  vendry_site = \"" + kPublic() + "\"\n"
                       "  zarn_server_url = \"https://zarn.example.com/organizations/acme\"\n"),
            std::string::npos)
      << after;

  // An existing name taken as an update keeps the profile's values as defaults.
  r = create("\n1\nstaging\n\n\n\n/k/sam2.pem\n\n\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Hulo server host (optional, e.g. zarn.example.com) [stage.example.com:8443]: "
                       "Hulo server organization [qa]: "),
            std::string::npos)
      << r.out;
  // An update changes what the prompts ask about and leaves the rest, so colour remains. The SSL
  // mode, which this profile didn't have, is now written out with its default.
  EXPECT_NE(readFile(path).find("[staging]\n  client_key = \"/k/sam2.pem\"\n  client_name = \"sam\"\n"
                                "  colour = \"green\"\n  ssl_verify_mode = \":verify_peer\"\n"),
            std::string::npos)
      << readFile(path);
}

TEST_F(ConfigPromptE2E, UpdatePicksByNumber) {
  const std::string server = h.server->ServerURL("acme");
  // After the menu choice 2, the answers 0 and three are both refused, one for being out of range
  // and one for not being a number. Then 1 picks default, four empty lines keep the site, name,
  // key and host, and the organization changes to other.
  auto r = create("\n2\n0\nthree\n1\n\n\n\n\nother\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto at = r.out.find("Which profile would you like to update?\n  1) default\n  2) staging\n\n"
                       "Choice [1]: Please choose a number between 1 and 2.\n"
                       "Choice [1]: Please choose a number between 1 and 2.\nChoice [1]: ");
  EXPECT_NE(at, std::string::npos) << r.out;
  // The local server speaks http, so the host keeps its scheme.
  const std::string host = server.substr(0, server.find("/organizations"));
  EXPECT_NE(r.out.find("[" + host + "]: Hulo server organization [acme]: "), std::string::npos) << r.out;
  // The new organization is joined to the kept host with its http scheme, so accepting the default
  // doesn't turn the URL into https.
  EXPECT_NE(readFile(h.credentials()).find("zarn_server_url = \"" + host + "/organizations/other\""), std::string::npos);
}

TEST_F(ConfigPromptE2E, ReplaceAsksAndKeepsOnlyTheNewProfile) {
  // Choice 3 is declined the first time, which leads back to the menu question, and confirmed the
  // second time with the full word yes. The host prompt is answered with a complete URL, which is
  // split into host and organization.
  auto r = create("\n3\nn\n3\nyes\nfresh\n\ndave\n/k/dave.pem\nhttps://zarn.example.com/organizations/ops\n\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("This will delete profiles: default, staging.\nReplace the file? [y/N]: \nChoice [1]: "
                       "\nThis will delete profiles: default, staging.\nReplace the file? [y/N]: Profile name [default]: "),
            std::string::npos)
      << r.out;
  // The organisation in the answer became the default.
  EXPECT_NE(r.out.find("Hulo server organization [ops]: "), std::string::npos) << r.out;
  // The file is compared in full because the absence of default and staging matters as much as the
  // presence of fresh.
  EXPECT_EQ(readFile(h.credentials()),
            "[fresh]\n  client_key = \"/k/dave.pem\"\n  client_name = \"dave\"\n  ssl_verify_mode = \":verify_peer\"\n"
            "  vendry_site = \"" + kPublic() + "\"\n  zarn_server_url = \"https://zarn.example.com/organizations/ops\"\n");
}

TEST_F(ConfigPromptE2E, AReplaceThatCannotBeWrittenKeepsTheOldFile) {
  // A file-size limit of 1 KiB and a client name longer than that: the new file cannot be
  // written (the shell ignores SIGXFSZ, so the write fails instead of killing the program).
  const std::string longName(3000, 'z');
  // With sh -c, the first word after the script becomes $0 and the rest become $@, so the program
  // and its arguments land there. exec then replaces the shell with the program, which inherits
  // both the size limit and the ignored signal.
  auto r = create("\n3\ny\n\n\n" + longName + "\n/k/z.pem\n\n\n",
                  {"sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: zarn: replace old credentials: config: write " + h.credentials()), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(h.credentials()), before);
  // A failed replacement must not leave a partly written file behind either. The names are sorted
  // before the comparison because directory_iterator gives no fixed order.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.dir / ".zarn")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"alice.pem", "credentials"}));
}

TEST_F(ConfigPromptE2E, RunningOutOfInput) {
  // The inputs end at three questions: the new profile name, the offer to update default, and the
  // confirmation to replace the file. The last two show a default, but the end of input is not
  // taken as pressing Enter there.
  for (const std::string input : {"\n1\n", "\n1\ndefault\n", "\n3\n"}) {
    SCOPED_TRACE(input);
    auto r = create(input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Error: we ran out of input while waiting for an answer. `zarn config create` needs an interactive "
              "terminal; to configure without prompts, pass --client-name, --client-key, and --server-url\n");
    // Nothing was written, which is also what lets the next round start from the same file.
    EXPECT_EQ(readFile(h.credentials()), before);
  }
  // Without a file there is no menu, and every other prompt has a default: the end of input
  // takes them all, and a profile without a server is named for the community site.
  fs::remove(h.credentials());
  auto r = create("");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(h.credentials()), "[vendry]\n  client_key = \"" + (h.dir / ".zarn" / "carol.pem").string() +
                                           "\"\n  client_name = \"carol\"\n  ssl_verify_mode = \":verify_peer\"\n"
                                           "  vendry_site = \"" + kPublic() + "\"\n");
}

// First-run setup is offered only with a terminal on standard input, so these runs happen in
// tmux; the screen is read back, and the exit status lands in a file.
class FirstRunE2E : public ::testing::Test {
 protected:
  // Without a credentials file the program treats the run as the first one. The rest of the home,
  // including alice's key, stays in place.
  void SetUp() override {
    ASSERT_TRUE(h.server);
    fs::remove(h.credentials());
  }
  // Types nothing itself: it starts the program in the terminal with a controlled environment,
  // clearing the profile variables so the tester's own can't interfere. The exit status goes to a
  // temporary name and is then moved, so a waiting test never reads a half-written file. The final
  // sleep keeps the terminal open so that the screen can still be read after the program ends.
  void start(const std::string& args) {
    const std::string home = h.dir.string();
    t.Start("cd " + home + " && env -u ZARN_PROFILE -u HULO_PROFILE NO_COLOR=1 USER=erin HOME=" + home + " " +
                ZARN_BIN + " " + args + "; echo $? >" + t.dir + "/status.tmp; mv " + t.dir + "/status.tmp " +
                t.dir + "/status; sleep 60",
            200, 60);
  }
  // Blocks until the program has ended, so files and screen read afterwards are in their final
  // state. The text includes the newline from echo, hence comparisons with "0\n".
  std::string status() {
    EXPECT_TRUE(t.WaitForFile(t.dir + "/status")) << t.Screen();
    return readFile(t.dir + "/status");
  }
  // answer waits for a question, then types the answer and Enter.
  void answer(std::string question, const std::string& text) {
    // The screen read back has no trailing blanks.
    while (!question.empty() && question.back() == ' ') question.pop_back();
    // ASSERT leaves just this function, so after a question that never appears the test carries on
    // to its next step, with the failure recorded.
    ASSERT_TRUE(t.WaitForText(question)) << t.Screen();
    // An empty answer sends Enter alone, which accepts the default shown in the prompt.
    if (!text.empty()) t.Type(text);
    t.Keys("Enter");
  }
  ServerHome h;
  Tmux t;
};

// Declining counts as success: exit code 0, a hint on how to start the setup later, and neither a
// file nor the usage text.
TEST_F(FirstRunE2E, DeclineLeavesNoFileAndNoHelp) {
  start("");
  answer("Would you like to run the interactive setup? (Y/n) ", "No");
  EXPECT_EQ(status(), "0\n");
  auto screen = t.Screen();
  EXPECT_NE(screen.find("Welcome to"), std::string::npos) << screen;
  EXPECT_NE(screen.find("It looks like this is your first time using Zarn."), std::string::npos) << screen;
  EXPECT_NE(screen.find("No problem — run `zarn config create` whenever you're ready to set up a profile."),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Usage:"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(h.credentials()));
}

TEST_F(FirstRunE2E, AcceptRunsTheSetupWhenTheOldFileCannotBeMigrated) {
  fs::create_directories(h.dir / ".hulo");
  // The old file holds just a comment, so it can be read but has no profile to migrate. The
  // program says so and goes on to the normal prompts.
  h.write(".hulo/credentials", "# nothing here\n");
  start("");
  answer("(Y/n) ", "");
  ASSERT_TRUE(t.WaitForText("We found a Hulo config at " + h.path(".hulo/credentials") +
                            ", but we can't migrate it: it has no profiles. Let's set up a new profile instead."))
      << t.Screen();
  // From here the answers must follow the order of the prompts. There is no menu because there is
  // no credentials file yet, and the defaults for name and key path come from USER=erin.
  answer("Credentials file location [" + h.credentials() + "]: ", "");
  answer("Profile name [default]: ", "");
  answer("Vendry site [" + kPublic() + "]: ", "");
  answer("Client name [erin]: ", "");
  answer("Client key path [" + h.path(".zarn/erin.pem") + "]: ", "");
  answer("e.g. zarn.example.com) []: ", "zarn.example.com");
  answer("Hulo server organization []: ", "acme");
  answer("SSL verify mode [:verify_peer]: ", "");
  EXPECT_EQ(status(), "0\n");
  auto screen = t.Screen();
  EXPECT_NE(screen.find("Wrote credentials profile \"default\" to " + h.credentials()), std::string::npos) << screen;
  // Help follows a finished setup.
  EXPECT_NE(screen.find("Usage:"), std::string::npos) << screen;
  EXPECT_EQ(readFile(h.credentials()),
            "[default]\n  client_key = \"" + h.path(".zarn/erin.pem") + "\"\n  client_name = \"erin\"\n"
            "  ssl_verify_mode = \":verify_peer\"\n  vendry_site = \"" + kPublic() + "\"\n"
            "  zarn_server_url = \"https://zarn.example.com/organizations/acme\"\n");
}

// Migration renames hulo_server_url to zarn_server_url and carries over the rest, including the
// unknown key editor and the nested table site.extra.
TEST_F(FirstRunE2E, ServerCommandMigratesTheOldFile) {
  fs::create_directories(h.dir / ".hulo");
  h.write(".hulo/credentials",
          "[default]\nhulo_server_url = \"" + h.server->ServerURL("acme") +
              "\"\nclient_name = \"alice\"\nclient_key = \"~/.zarn/alice.pem\"\neditor = \"vim\"\n\n"
              "[site]\nvendry_site = \"https://site.example.com\"\nclient_name = \"alice\"\nclient_key = \"/k.pem\"\n"
              "[site.extra]\nretries = 2\n");
  start("node list");
  answer("(Y/n) ", "y");
  answer("Want us to migrate it to " + h.credentials() + " for you? [Y/n] ", "");
  EXPECT_EQ(status(), "0\n");
  EXPECT_TRUE(t.WaitForText("Done! Wrote 2 profile(s) to " + h.credentials() + ".")) << t.Screen();
  // The output is sorted and indented like a file written by create, but values are copied as they
  // stand: the key path keeps its tilde, where create would store a full path.
  EXPECT_EQ(readFile(h.credentials()),
            "[default]\n  client_key = \"~/.zarn/alice.pem\"\n  client_name = \"alice\"\n  editor = \"vim\"\n"
            "  zarn_server_url = \"" + h.server->ServerURL("acme") + "\"\n\n"
            "[site]\n  client_key = \"/k.pem\"\n  client_name = \"alice\"\n  vendry_site = \"https://site.example.com\"\n"
            "\n  [site.extra]\n    retries = 2\n");
  // The command ended with the setup; the next run uses the migrated profile.
  EXPECT_EQ(h.count("GET", "/organizations/acme/nodes"), 0);
  auto r = h.run({"node", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// With no terminal, a command that needs credentials fails and names the command to run, while the
// bare program prints its usage and succeeds. Neither waits for an answer.
TEST_F(FirstRunE2E, NotOfferedWithoutATerminal) {
  h.check({
      {{"node", "list"}, "", "Error: no credentials yet at " + h.credentials() +
                                 " — run `zarn config create` to set one up\n", 1},
  });
  auto r = h.run({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zarn::testing::e2e
