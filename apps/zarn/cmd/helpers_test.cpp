/*
 * Drives the lookup, input and edit helpers as a user's command line would reach them. The fixture
 * points HOME at a temporary directory, writes credentials and key files there, and runs a probe
 * command under the real root whose body calls the helper being checked. The edit tests go on to
 * swap the function held by jsonEditor() for a scripted one and keep the edited object in memory,
 * yet still need a working profile on disk because the edit cycle resolves a client first. HOME,
 * the two profile variables and the editor are process-wide, so setup and teardown must stay
 * paired.
 */
#include "apps/zarn/cmd/helpers.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "apps/zarn/cmd/objects.h"
#include "cli/jsoneditor/jsoneditor.h"
#include "cli/progname/progname.h"
#include "platform/io/io.h"
#include "testing/child.h"
#include "zarn-api/internal/signing/key.h"

namespace fs = std::filesystem;

namespace zarn::cmd {
namespace {

using platform::io::StringWriter;
using namespace platform::json;

struct Role {
  std::string name;
  std::string description;
  std::map<std::string, std::string> env;
  ZARN_JSON_FIELDS(F("name", &Role::name), F("description", &Role::description),
                   F("env", &Role::env, kOmitEmpty))
};

// The static makes key generation happen once per process, which matters because a 2048-bit key is
// slow to make. The returned reference stays valid for the whole run.
const std::string& keyPEM() {
  static std::string pem = api::signing::PrivateKey::Generate(2048)->PrivateKeyPEM();
  return pem;
}

// A sandbox home and a probe command run through the real root, so flags are parsed as users
// type them.
class HelpersTest : public ::testing::Test {
 protected:
  fs::path home;
  std::string savedHome;
  StringWriter out, err;

  // The profile variables are cleared because a value inherited from the developer's shell would
  // pick a profile before the one the test means.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/zarn-helpers-XXXXXX";
    home = mkdtemp(tmpl);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("ZARN_PROFILE");
    unsetenv("HULO_PROFILE");
    cli::progname::Set("zarn");
  }
  // Runs after failed assertions too, so HOME comes back even when a test has unset it, as the
  // path test does.
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("ZARN_PROFILE");
    unsetenv("HULO_PROFILE");
    fs::remove_all(home);
  }

  // Parent directories are made first, so a name like ".zarn/alice.pem" works in a fresh home. The
  // temporary stream closes at the end of its statement, so the text is in the file before the
  // path is returned.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = home / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string credentials(const std::string& text) { return write(".zarn/credentials", text); }

  // Each call builds a new root, so flags parsed in one run can't leak into the next. The probe
  // holds body by reference, which is sound because Execute finishes before run returns.
  // Afterwards out and err hold the output of this run alone.
  Status run(std::vector<std::string> flags, const std::function<Status(Command&)>& body) {
    auto root = newRootCmd();
    auto probe = std::make_unique<Command>("probe", "probe");
    probe->run = [&](Command& c, const std::vector<std::string>&) { return body(c); };
    root->AddCommand(std::move(probe));
    out.clear();
    err.clear();
    root->SetOut(&out);
    root->SetErr(&err);
    // The command name goes in front, so the flags {"--profile", "qa"} are parsed as "probe
    // --profile qa".
    flags.insert(flags.begin(), "probe");
    return root->Execute(flags);
  }
  // The message of the error body gives, through the flags.
  std::string failure(std::vector<std::string> flags, const std::function<Status(Command&)>& body) {
    Status st = run(std::move(flags), body);
    // A marker, not an empty string, so that success can't be mistaken for an error with an empty
    // message, and a test can expect success in the same form.
    return st ? std::string("<no error>") : st.error().message();
  }
};

// The rows walk down the precedence: the flag beats ZARN_PROFILE, which beats HULO_PROFILE. For
// --config, a leading "~/" becomes the home directory, while "~bob/" is kept as typed.
TEST_F(HelpersTest, ProfileNameAndCredentialsPath) {
  struct Case {
    std::vector<std::string> flags;
    const char *zarnEnv, *huloEnv, *wantProfile;
    std::string wantPath;
  } cases[] = {
      {{}, "", "", "", (home / ".zarn/credentials").string()},
      {{}, "", "staging", "staging", (home / ".zarn/credentials").string()},
      {{}, "prod", "staging", "prod", (home / ".zarn/credentials").string()},
      {{"--profile", "qa", "--config", "~/alt/creds"}, "prod", "", "qa", (home / "alt/creds").string()},
      {{"--config", "~bob/creds"}, "", "", "", "~bob/creds"},
  };
  for (const auto& c : cases) {
    // An empty value sets the variable to "" and does not remove it. The second row therefore also
    // shows that an empty ZARN_PROFILE falls through to HULO_PROFILE, giving "staging".
    setenv("ZARN_PROFILE", c.zarnEnv, 1);
    setenv("HULO_PROFILE", c.huloEnv, 1);
    ASSERT_TRUE(run(c.flags, [&](Command& cmd) -> Status {
      EXPECT_EQ(explicitProfile(cmd), c.wantProfile);
      EXPECT_EQ(resolveConfigPath(cmd), c.wantPath);
      return {};
    }));
  }
  // With no HOME there is no default path to name, and the helper answers "" without failing.
  // TearDown puts HOME back.
  unsetenv("HOME");
  ASSERT_TRUE(run({}, [&](Command& cmd) -> Status {
    EXPECT_EQ(resolveConfigPath(cmd), "");
    return {};
  }));
}

// Mapping the loaded value to nothing turns the Result into the Status that failure takes, keeping
// the error as it is.
TEST_F(HelpersTest, LoadingCredentials) {
  // No file at the default place: first run is offered (no terminal here, so it is not).
  EXPECT_EQ(failure({}, [](Command& c) { return loadCredentials(c).map([](auto&&) {}); }),
            "no credentials yet at " + (home / ".zarn/credentials").string() +
                " \u2014 run `zarn config create` to set one up");
  // An explicit path that does not exist is a plain read error, without the offer.
  EXPECT_EQ(failure({"--config", "~/nope"}, [](Command& c) { return loadCredentials(c).map([](auto&&) {}); }),
            "config: open " + (home / "nope").string() + ": no such file or directory");

  // The client names differ, so reading "s" proves that the environment chose staging over
  // default.
  credentials("[default]\nclient_name = \"d\"\nclient_key = \"k\"\n[staging]\nclient_name = \"s\"\nclient_key = \"k\"\n");
  setenv("HULO_PROFILE", "staging", 1);
  ASSERT_TRUE(run({}, [](Command& c) -> Status {
    ZARN_TRY(p, resolveProfile(c));
    EXPECT_EQ(p.ClientName, "s");
    return {};
  }));
  // HULO_PROFILE still says staging here. The flag wins, and a name that isn't in the file is an
  // error, with no fallback to staging or default.
  EXPECT_EQ(failure({"--profile", "qa"}, [](Command& c) { return resolveProfile(c).map([](auto&&) {}); }),
            "config: unknown profile \"qa\"");
}

// The profiles isolate one problem apiece: default has a key but no server URL, staging points at
// a key that doesn't exist, good is complete, and certs names a regular file as its certificate
// directory.
TEST_F(HelpersTest, ClientFailuresInPlainWords) {
  write(".zarn/alice.pem", keyPEM());
  const std::string creds = credentials(R"(
[default]
client_name = "alice"
client_key = "~/.zarn/alice.pem"
[staging]
client_name = "alice"
client_key = "~/.zarn/missing.pem"
zarn_server_url = "https://zarn.example.com/organizations/acme"
[good]
client_name = "alice"
client_key = "~/.zarn/alice.pem"
zarn_server_url = "https://zarn.example.com/organizations/acme"
[certs]
client_name = "alice"
client_key = "~/.zarn/alice.pem"
zarn_server_url = "https://zarn.example.com/organizations/acme"
trusted_certs_dir = "~/a-file"
)");
  auto client = [](Command& c) { return resolveClient(c).map([](auto&&) {}); };
  EXPECT_EQ(failure({}, client),
            "your \"default\" profile in " + creds +
                " doesn't say which server to use yet. Run `zarn config create` to add one, or set zarn_server_url "
                "to your server's URL, like https://zarn.example.com/organizations/<org>.");
  // The key path is expected with "~" expanded, next to the credentials file that set it, so the
  // user can see both places to look.
  EXPECT_EQ(failure({"--profile", "staging"}, client),
            "can't find your client key at " + (home / ".zarn/missing.pem").string() +
                " \u2014 it's set as client_key in " + creds +
                ". Create the key file, or update client_key to point at the right path.");
  EXPECT_EQ(failure({"--profile", "good"}, client), "<no error>");

  // Other failures pass through for the entry point to explain.
  write("a-file", "not a directory");
  // rfind with position 0 is a starts-with test. The prefix is pinned and the wording after it is
  // left open.
  EXPECT_EQ(failure({"--profile", "certs"}, client).rfind("trusted_certs_dir " + (home / "a-file").string(), 0), 0u);
}

TEST_F(HelpersTest, UnreadableKeyFile) {
  // mkdtemp creates the directory for its owner alone. Without these modes the unprivileged child
  // couldn't enter home or .zarn, and would fail before it got to the key.
  fs::permissions(home, fs::perms(0755));
  fs::create_directories(home / ".zarn");
  fs::permissions(home / ".zarn", fs::perms(0755));
  const std::string key = write(".zarn/alice.pem", keyPEM());
  // Set after the text is written. With no permission bits even the owner is refused, so the check
  // also works when the tests don't run as root.
  fs::permissions(key, fs::perms::none);
  const std::string creds = credentials(
      "[default]\nclient_name = \"alice\"\nclient_key = \"~/.zarn/alice.pem\"\n"
      "zarn_server_url = \"https://zarn.example.com/organizations/acme\"\n");
  fs::permissions(creds, fs::perms(0644));

  // Root reads any file, so the check runs as an unprivileged user in a child process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The order matters: the groups and the group id have to go while the process is still root,
    // since after setuid it may no longer change them. Exit status 3 tells the parent that a step
    // failed. A test that isn't root skips this and stays as it is.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string msg = failure({}, [](Command& c) { return resolveClient(c).map([](auto&&) {}); });
    (void)!::write(fds[1], msg.data(), msg.size());
    // _exit skips the exit handlers and buffered output copied from the parent, so the child
    // doesn't act as a second test runner.
    _exit(0);
  }
  // The parent must close its own write end, or read would never report end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string msg;
  char buf[512];
  // The message may arrive in pieces. The loop ends at 0, end of file, or at -1, an error. Reading
  // before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status has meaning only after a normal exit, hence the order of the two checks.
  // Stopping here avoids comparing an empty message when the child never got to the helper.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
  EXPECT_EQ(msg, "can't read your client key at " + key + " \u2014 it's set as client_key in " + creds +
                     ". Check the file's permissions; zarn needs to read it to sign requests.");
}

TEST_F(HelpersTest, CommunitySiteProfile) {
  // Without a credentials file the site lookup stays silent, the profile lookup offers setup.
  ASSERT_TRUE(run({}, [](Command& c) -> Status {
    EXPECT_EQ(resolveVendrySite(c, ""), "");
    EXPECT_EQ(resolveVendrySite(c, "https://flag.example.com"), "https://flag.example.com");
    auto p = resolveVendryProfile(c);
    EXPECT_FALSE(p);
    if (!p) {
      EXPECT_EQ(p.error().message().rfind("no credentials yet at ", 0), 0u);
    }
    return {};
  }));

  credentials(R"(
[default]
client_name = "d"
client_key = "k"
vendry_site = "https://default.example.com"
[vendry]
client_name = "v"
client_key = "k"
vendry_site = "https://vendry.example.com"
[other]
client_name = "o"
client_key = "k"
)");
  // With no flag "vendry" is chosen over "default". An explicit profile replaces that choice, and
  // "other", which sets no site, gives "" and doesn't borrow one from another profile.
  struct Case {
    std::vector<std::string> flags;
    const char *wantName, *wantSite;
  } cases[] = {
      {{}, "v", "https://vendry.example.com"},
      {{"--profile", "default"}, "d", "https://default.example.com"},
      {{"--profile", "other"}, "o", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(c.flags, [&](Command& cmd) -> Status {
      ZARN_TRY(p, resolveVendryProfile(cmd));
      EXPECT_EQ(p.ClientName, c.wantName);
      EXPECT_EQ(resolveVendrySite(cmd, ""), c.wantSite);
      return {};
    }));
  }
  // Both lookups meet the same unknown profile: the site lookup hides it behind "", the profile
  // lookup reports it.
  EXPECT_EQ(failure({"--profile", "nope"}, [](Command& c) -> Status {
              EXPECT_EQ(resolveVendrySite(c, ""), "");
              return resolveVendryProfile(c).map([](auto&&) {});
            }),
            "config: unknown profile \"nope\"");
}

TEST_F(HelpersTest, JSONFilesAndChangeDetection) {
  // "NAME" fills name and "extra" is ignored, which strictJSON would not allow for an unknown
  // member.
  auto ok = readJSONFile<Role>(write("role.json", R"({"NAME": "web", "description": "d", "extra": 1})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->name, "web");

  auto missing = readJSONFile<Role>("nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "we couldn't read nope.json: open nope.json: no such file or directory");
  const std::string bad = write("bad.json", "{\"name\": ");
  auto invalid = readJSONFile<Role>(bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message().rfind(bad + " isn't valid JSON: ", 0), 0u) << invalid.error().message();

  Role a{"web", "d", {}};
  Role b = a;
  EXPECT_TRUE(unchanged(a, b));
  // The value is empty but the map is not, so env now appears in the encoding and the bytes
  // differ.
  b.env["x"] = "";
  EXPECT_FALSE(unchanged(a, b));
}

// Covers both branches of listNames: a Result first, then an api::Outcome. Byte order puts "B"
// (0x42) before "_x" (0x5F) before "a" (0x61), so upper case does not sort beside its lower case.
TEST_F(HelpersTest, ListNamesAreSortedByByte) {
  auto fromResult = listNames(api::Context::Background(), [](const api::Context&) -> Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"b", "u"}, {"B", "u"}, {"a", "u"}, {"_x", "u"}};
  });
  EXPECT_EQ(*fromResult, (std::vector<std::string>{"B", "_x", "a", "b"}));
  auto failed = listNames(api::Context::Background(), [](const api::Context&) {
    api::Outcome<std::map<std::string, int>> o;
    o.err = platform::errors::New("zarn: GET /nodes: 403");
    return o;
  });
  EXPECT_EQ(failed.error().message(), "zarn: GET /nodes: 403");
}

// The edit cycle with a stand-in editor.
class EditTest : public HelpersTest {
 protected:
  // The editor found at setup, put back in TearDown and used directly by the no-terminal test.
  JSONEditorFunc saved;
  int saves = 0;
  // Plays the server's copy: fetch returns it and save overwrites it, so no request is needed.
  Role stored{"web", "front end", {}};

  void SetUp() override {
    // The base setup comes first because write needs home to exist.
    HelpersTest::SetUp();
    saved = jsonEditor();
    write(".zarn/alice.pem", keyPEM());
    credentials(
        "[default]\nclient_name = \"alice\"\nclient_key = \"~/.zarn/alice.pem\"\n"
        "zarn_server_url = \"https://zarn.example.com/organizations/acme\"\n");
  }
  void TearDown() override {
    // The scripted editors capture locals of the test body by reference, so they must not stay
    // installed once the test is over.
    jsonEditor() = saved;
    HelpersTest::TearDown();
  }
  EditSteps<Role> steps(const std::string& file = "") {
    EditSteps<Role> s;
    s.file = file;
    s.fetch = [this](api::Client&) -> Result<Role> { return stored; };
    s.save = [this](api::Client&, Role& r) -> Status {
      r.name = "web";  // the argument names the object
      stored = r;
      ++saves;
      return {};
    };
    s.unchangedLine = "Role \"web\" unchanged\n";
    s.updatedLine = "Updated role \"web\"\n";
    return s;
  }
};

// The scripted editor hands its input straight back. Decoding and encoding it again gives the same
// bytes, so the cycle stops before save.
TEST_F(EditTest, ConfirmingWithoutAChangeSendsNothing) {
  std::string shown;
  jsonEditor() = [&](std::string_view initial, EditValidator) -> Result<std::string> {
    shown = std::string(initial);
    return shown;
  };
  ASSERT_TRUE(run({}, [&](Command& c) { return editObject(c, steps()); }));
  EXPECT_EQ(out.str(), "Role \"web\" unchanged\n");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(shown, "{\n  \"name\": \"web\",\n  \"description\": \"front end\"\n}");
}

TEST_F(EditTest, EditedTextIsValidatedStrictlyAndSaved) {
  jsonEditor() = [&](std::string_view, EditValidator validate) -> Result<std::string> {
    // A misspelt key is refused inside the editor; the user fixes it and saves.
    Status typo = validate(R"({"name": "web", "descripton": "x"})");
    EXPECT_FALSE(typo);
    if (!typo) {
      EXPECT_NE(typo.error().message().find("descripton"), std::string::npos) << typo.error().message();
    }
    // The new name differs on purpose: save sets it back to "web", so the checks below show that
    // the description changed and the name did not.
    const std::string fixed = R"({"name": "renamed", "description": "back end"})";
    EXPECT_TRUE(validate(fixed));
    return fixed;
  };
  ASSERT_TRUE(run({}, [&](Command& c) { return editObject(c, steps()); }));
  EXPECT_EQ(out.str(), "Updated role \"web\"\n");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(stored.description, "back end");
  EXPECT_EQ(stored.name, "web");
}

TEST_F(EditTest, FileSkipsTheEditorAndTheComparison) {
  jsonEditor() = [](std::string_view, EditValidator) -> Result<std::string> {
    // FAIL() returns without a value and wouldn't compile in a lambda that returns a Result, so
    // the failure is recorded and a value returned.
    ADD_FAILURE() << "the editor must not open";
    return std::string();
  };
  // The same content as stored. It is saved all the same, which shows that a file is not compared
  // with the current object.
  const std::string file = write("role.json", R"({"name": "web", "description": "front end"})");
  ASSERT_TRUE(run({}, [&](Command& c) { return editObject(c, steps(file)); }));
  EXPECT_EQ(out.str(), "Updated role \"web\"\n");
  EXPECT_EQ(saves, 1);
}

// The object families compare what the editor gave back before the argument fills in the
// name, as a key does: a cleared name is a change that keeps the old name, a new one renames.
TEST_F(EditTest, ObjectEditFillsTheNameAfterTheComparison) {
  ObjectEdit<Role> e;
  e.fetch = [this](api::Client&) -> Result<Role> { return stored; };
  e.forceName = [](Role& r) {
    if (r.name.empty()) r.name = "web";
  };
  e.save = [this](api::Client&, Role& r) -> Status {
    stored = r;
    ++saves;
    return {};
  };
  e.unchangedLine = "Key \"web\" unchanged\n";
  struct Case {
    std::string edited, wantName;
    // A running total, as saves is not reset between rows: the unchanged text leaves 0, the
    // cleared name makes it 1, the rename 2.
    int wantSaves;
  } cases[] = {
      {R"({"name": "web", "description": "front end"})", "web", 0},
      {R"({"name": "", "description": "front end"})", "web", 1},
      {R"({"name": "web2", "description": "front end"})", "web2", 2},
  };
  for (const auto& c : cases) {
    jsonEditor() = [&](std::string_view, EditValidator) -> Result<std::string> { return c.edited; };
    ASSERT_TRUE(run({}, [&](Command& cmd) { return editWithCheck(cmd, e); })) << c.edited;
    EXPECT_EQ(stored.name, c.wantName) << c.edited;
    EXPECT_EQ(saves, c.wantSaves) << c.edited;
  }
  EXPECT_EQ(stored.description, "front end");
}

TEST_F(EditTest, EditorFailuresComeBackUnchanged) {
  // The real editor, in a child without a terminal (the test itself may run in one).
  jsonEditor() = saved;
  // The child's saves counter is its own copy, so the count and the identity of the error travel
  // back inside the string. A new session has no controlling terminal, which is what the editor
  // needs to find missing.
  auto noTerminal = zarn::testing::InChild(
      [&] {
        Status st = run({}, [&](Command& c) { return editObject(c, steps()); });
        if (st) return std::string("no error");
        return std::string(st.error() == cli::jsoneditor::ErrNoTerminal ? "ErrNoTerminal: " : "") +
               st.error().message() + "; saves: " + std::to_string(saves);
      },
      {.newSession = true});
  ASSERT_TRUE(noTerminal);
  EXPECT_EQ(*noTerminal,
            "ErrNoTerminal: we couldn't open the editor because there's no terminal here. Pass --file with the "
            "updated JSON instead; saves: 0");

  jsonEditor() = [](std::string_view, EditValidator) -> Result<std::string> {
    return Fail(cli::jsoneditor::ErrAborted);
  };
  Status st = run({}, [&](Command& c) { return editObject(c, steps()); });
  ASSERT_FALSE(st);
  // Compared as an error value, not by text: a caller can recognise an abort only if editObject
  // passes it on without wrapping it.
  EXPECT_TRUE(st.error() == cli::jsoneditor::ErrAborted);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zarn::cmd
