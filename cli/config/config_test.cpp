/*
 * Runs the credentials code against real files in a throwaway home directory. The fixture points
 * HOME there and clears the profile variables, since the code under test reads both from the
 * process environment. The early tests cover loading, selection and validation; the later ones
 * write a profile and read the file back, through Load for meaning and through the TOML parser or
 * raw text for keys, layout and mode. Failure cases check messages exactly where this program
 * words them, and only by prefix or fragment where the system or parser does.
 */
#include "cli/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/config/extras.h"
#include "platform/fsutil/fsutil.h"

namespace fs = std::filesystem;
using namespace zarn::cli::config;
using zarn::platform::errors::Is;

namespace {

// Each test gets its own home directory and a clean profile environment.
class ConfigTest : public ::testing::Test {
 protected:
  fs::path home;
  std::string savedHome;

  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zarn-config-XXXXXX";
    home = mkdtemp(tmpl);
    // getenv returns null for an unset variable, and assigning null to a std::string is undefined.
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("ZARN_PROFILE");
    unsetenv("HULO_PROFILE");
  }
  // Runs after a failed assertion too, so a test that unsets HOME or sets a profile variable does
  // not affect the next one.
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("ZARN_PROFILE");
    unsetenv("HULO_PROFILE");
    fs::remove_all(home);
  }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = home / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // st_mode also holds the file type; the mask leaves the permission bits, so 0100600 for a
    // regular file becomes 0600.
    return st.st_mode & 07777;
  }
};

// The least that ValidateIdentity accepts. It has no server URL, so it can be written but fails
// Validate.
Profile identity() {
  Profile p;
  p.ClientName = "alice";
  p.KeyPath = "~/.zarn/alice.pem";
  return p;
}

TEST_F(ConfigTest, DefaultPathIsUnderHome) {
  EXPECT_EQ(*DefaultPath(), (home / ".zarn" / "credentials").string());
  unsetenv("HOME");
  auto p = DefaultPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("config: locate home directory: ", 0), 0u);
}

TEST_F(ConfigTest, LoadResolvesProfiles) {
  // The default profile carries both URL keys with different hosts to show which one wins, plus a
  // string and a number the program does not know, which must not fail the load.
  auto path = write("credentials", R"(
[default]
zarn_server_url = "https://zarn.example.com/organizations/my%20org"
hulo_server_url = "https://old.example.com/organizations/old"
client_name = "alice"
client_key = "~/.zarn/alice.pem"
ssl_verify_mode = ":verify_none"
favourite_colour = "green"
retries = 3

[legacy]
hulo_server_url = "https://legacy.example.com:8443/organizations/acme/"

[broken]
zarn_server_url = "https://zarn.example.com"
)");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Profile& d = cfg->Profiles.at("default");
  EXPECT_EQ(d.ServerURL, "https://zarn.example.com");
  // The organization is stored decoded, while RawServerURL keeps the "%20" as written.
  EXPECT_EQ(d.Org, "my org");
  EXPECT_EQ(d.RawServerURL, "https://zarn.example.com/organizations/my%20org");
  EXPECT_EQ(d.ClientName, "alice");
  EXPECT_EQ(d.KeyPath, "~/.zarn/alice.pem");  // not expanded in the record
  EXPECT_EQ(d.SSLVerifyMode, ":verify_none");

  const Profile& l = cfg->Profiles.at("legacy");
  EXPECT_EQ(l.ServerURL, "https://legacy.example.com:8443");
  EXPECT_EQ(l.Org, "acme");

  const Profile& b = cfg->Profiles.at("broken");
  // A URL without an organization leaves the parsed fields empty but does not stop the other
  // profiles from loading.
  EXPECT_EQ(b.ServerURL, "");
  EXPECT_EQ(b.RawServerURL, "https://zarn.example.com");
}

TEST_F(ConfigTest, LoadFailures) {
  auto missing = (home / "nope").string();
  auto r = Load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: open " + missing + ": no such file or directory");
  // The message alone would not be enough: UpdateProfile matches this error through its wrapping
  // to decide that it may start a new file.
  EXPECT_TRUE(Is(r.error(), zarn::platform::fsutil::ErrNotExist));

  struct Case {
    const char* text;
    const char* detail;
  } cases[] = {
      {"[default]\nclient_name = 5\n", "client_name in profile \"default\" must be a string"},
      {"stray = \"x\"\n", "\"stray\" is not a table"},
      {"[default\n", "line 1"},
  };
  for (const auto& c : cases) {
    auto path = write("bad", c.text);
    auto bad = Load(path);
    ASSERT_FALSE(bad) << c.text;
    const std::string msg = bad.error().message();
    // rfind with position 0 checks that the message starts with the prefix; the detail may then
    // stand anywhere after it.
    EXPECT_EQ(msg.rfind("config: we couldn't read " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
  }
}

TEST_F(ConfigTest, ProfileSelection) {
  Config cfg;
  // Each profile's ClientName repeats its own name, so the test can tell which entry was selected.
  for (const char* n : {"default", "staging", "prod", "explicit"}) cfg.Profiles[n].ClientName = n;
  struct Case {
    const char* flag;
    const char* zarnEnv;
    const char* huloEnv;
    const char* want;
  } cases[] = {
      {"", "", "", "default"},
      {"", "", "staging", "staging"},
      {"", "prod", "staging", "prod"},
      {"explicit", "prod", "staging", "explicit"},
  };
  for (const auto& c : cases) {
    // Variables set to "" must behave like unset ones, which is how the first row reaches
    // "default".
    setenv("ZARN_PROFILE", c.zarnEnv, 1);
    setenv("HULO_PROFILE", c.huloEnv, 1);
    auto p = cfg.Profile(c.flag);
    ASSERT_TRUE(p) << c.want;
    EXPECT_EQ(p->ClientName, c.want);
  }
  // The environment still names "prod" and "staging" from the last row, yet an explicit unknown
  // name is refused and not replaced by either.
  auto unknown = cfg.Profile("qa");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "config: unknown profile \"qa\"");
}

TEST_F(ConfigTest, Validation) {
  struct Case {
    const char* name;
    const char* key;
    const char* url;
    const char* want;  // "" passes
  } cases[] = {
      {"", "k", "https://h/organizations/o", "config: profile is missing client_name"},
      {"n", "", "https://h/organizations/o", "config: profile is missing client_key"},
      {"n", "k", "", "config: profile is missing zarn_server_url (or hulo_server_url)"},
      {"n", "k", "https://h", "config: zarn: server URL \"https://h\" must end with /organizations/<org>"},
      {"n", "k", "https://h/organizations/o", ""},
  };
  for (const auto& c : cases) {
    // Builds a one-profile file per row, so validation sees fields as Load produces them. The
    // empty strings stand for missing settings.
    std::string path = write("c", std::string("[p]\nclient_name = \"") + c.name + "\"\nclient_key = \"" + c.key +
                                      "\"\nzarn_server_url = \"" + c.url + "\"\n");
    auto p = Load(path)->Profile("p");
    auto st = p->Validate();
    // An empty want marks the row that must pass; the others compare the full message.
    if (*c.want == 0) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  Profile none = identity();
  // Checks the shared error value itself, because callers recognise it by identity and not by its
  // text.
  EXPECT_TRUE(Is(none.Validate().error(), ErrMissingServerURL));
  Profile noOrg = identity();
  // Setting ServerURL directly, without Org, reaches the check that a loaded URL does not, as
  // loading fills both fields or neither.
  noOrg.ServerURL = "https://h";
  EXPECT_EQ(noOrg.Validate().error().message(),
            "config: profile is missing the /organizations/<org> segment in its server URL");
}

TEST_F(ConfigTest, VendryIdentity) {
  struct Case {
    const char *name, *key, *vname, *vkey;
    bool ok;
  } cases[] = {
      {"a", "k", "", "", true}, {"", "", "v", "vk", true}, {"", "k", "v", "", true},
      {"a", "", "", "", false}, {"", "k", "", "", false},
  };
  // The third row takes its name from the Vendry fields and its key from the client fields. The
  // last two rows have one half from either source and must fail.
  for (const auto& c : cases) {
    Profile p;
    p.ClientName = c.name;
    p.KeyPath = c.key;
    p.VendryClientName = c.vname;
    p.VendryKey = c.vkey;
    auto st = p.ValidateVendryIdentity();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << c.key << c.vname << c.vkey;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "config: we need a Vendry identity to share \u2014 set client_name/client_key, or "
                "vendry_client_name/vendry_key, in your profile");
    }
  }
}

TEST_F(ConfigTest, ExpandHome) {
  const std::string h = home.string();
  struct Case {
    const char* in;
    // std::string and not const char*, because some expected values are joined at run time from
    // the temporary home path.
    std::string want;
  } cases[] = {
      {"~", h},          {"~/", h},           {"~/keys/a.pem", h + "/keys/a.pem"},
      {"~alice/x", "~alice/x"}, {"~\\x", "~\\x"}, {"/etc/zarn", "/etc/zarn"}, {"rel/~/x", "rel/~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(*ExpandHome(c.in), c.want) << c.in;

  unsetenv("HOME");
  auto e = ExpandHome("~/x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("config: we couldn't find your home directory to expand ~/x: ", 0), 0u);
  // A path that needs no expansion must not fail just because HOME is gone.
  EXPECT_EQ(*ExpandHome("~alice/x"), "~alice/x");
}

TEST_F(ConfigTest, TrustedCertsDirectory) {
  Profile p = identity();
  // Neither default directory exists yet, and that gives an empty Dir, not an error.
  EXPECT_EQ(p.ResolveTrustedCertsDir()->Dir, "");

  fs::create_directories(home / ".hulo" / "trusted_certs");
  // A plain file at ~/.zarn makes ~/.zarn/trusted_certs impossible to look up. The search has to
  // treat that as absent and go on to ~/.hulo.
  std::ofstream(home / ".zarn") << "a file, not a directory";
  EXPECT_EQ(p.ResolveTrustedCertsDir()->Dir, (home / ".hulo" / "trusted_certs").string());

  fs::remove(home / ".zarn");
  // With both directories present the ~/.zarn one wins, as it is tried first.
  fs::create_directories(home / ".zarn" / "trusted_certs");
  auto both = p.ResolveTrustedCertsDir();
  EXPECT_EQ(both->Dir, (home / ".zarn" / "trusted_certs").string());
  EXPECT_FALSE(both->Explicit);

  p.TrustedCertsDir = "~/corp-cas";  // explicit wins even when it does not exist
  auto ex = p.ResolveTrustedCertsDir();
  EXPECT_EQ(ex->Dir, (home / "corp-cas").string());
  EXPECT_TRUE(ex->Explicit);
}

TEST_F(ConfigTest, NewProfileFromAnswers) {
  auto server = NewProfile("https://z.example.com/organizations/acme", "alice", "~/k.pem", ":verify_peer", "");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->ServerURL, "https://z.example.com");
  EXPECT_EQ(server->Org, "acme");
  EXPECT_EQ(server->SSLVerifyMode, ":verify_peer");

  // No organization segment and no separate site: the address is taken as the site, and ServerURL
  // stays empty.
  auto siteOnly = NewProfile("https://vendry.example.com", "alice", "~/k.pem", "", "");
  ASSERT_TRUE(siteOnly);
  EXPECT_EQ(siteOnly->ServerURL, "");
  EXPECT_EQ(siteOnly->VendrySite, "https://vendry.example.com");

  // The first row differs from the site-only case above just by naming a site, which turns the
  // same kind of address into a server URL error.
  struct Case {
    const char *url, *name, *site, *want;
  } failures[] = {
      {"https://z.example.com", "alice", "https://v.example.com",
       "zarn: server URL \"https://z.example.com\" must end with /organizations/<org>"},
      {"not a url", "alice", "", "invalid site URL \"not a url\""},
      {"https://z.example.com/organizations/acme", "", "", "config: profile is missing client_name"},
  };
  for (const auto& c : failures) {
    auto r = NewProfile(c.url, c.name, "~/k.pem", "", c.site);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ConfigTest, WriteKeepsOtherProfilesAndUnknownKeys) {
  // Covers what a write has to carry over: an older URL key, an unknown key, a nested table, and a
  // second profile with a date-time that must not turn into a string.
  auto path = write(".zarn/credentials", R"(# my notes
[default]
hulo_server_url = "https://old.example.com/organizations/acme"
client_name = "alice"
client_key = "~/.zarn/alice.pem"
vendry_key = "~/.zarn/vendry.pem"
editor = "vim"
[default.colours]
list = ["red", "green"]

[staging]
zarn_server_url = "https://staging.example.com/organizations/acme"
client_name = "bob"
client_key = "/keys/bob.pem"
launched = 1979-05-27T07:32:00Z
)");
  // Starts wider than 0600, so the mode check below proves that the write sets the mode and does
  // not inherit it.
  fs::permissions(path, fs::perms(0644));
  Profile p = Load(path)->Profiles.at("default");
  p.VendryKey = "";  // clearing a managed key removes it
  // One managed key and two unknown ones: client_name must be skipped, while region and limit are
  // added with their types kept.
  toml::table extras{{"client_name", "mallory"}, {"region", "eu"}, {"limit", 10}};
  ASSERT_TRUE(WriteProfileWithExtras(path, "default", extras, p));

  auto doc = toml::parse_file(path);
  auto& d = *doc["default"].as_table();
  // The file had only the older key. After the write both are there with the same URL, so a reader
  // of either one sees the same server.
  EXPECT_EQ(d["zarn_server_url"].value_or(""), std::string("https://old.example.com/organizations/acme"));
  EXPECT_EQ(d["hulo_server_url"].value_or(""), std::string("https://old.example.com/organizations/acme"));
  EXPECT_EQ(d["client_name"].value_or(""), std::string("alice"));  // extras never override
  EXPECT_FALSE(d.contains("vendry_key"));
  EXPECT_EQ(d["editor"].value_or(""), std::string("vim"));
  EXPECT_EQ(d["region"].value_or(""), std::string("eu"));
  EXPECT_EQ(d["limit"].value_or(0), 10);
  EXPECT_EQ(d["colours"]["list"][1].value_or(""), std::string("green"));
  auto& s = *doc["staging"].as_table();
  EXPECT_EQ(s["client_name"].value_or(""), std::string("bob"));
  EXPECT_TRUE(s["launched"].is_date_time());
  EXPECT_EQ(modeOf(path), 0600u);

  // The layout: sorted tables, keys indented under their header, basic strings.
  const std::string text = slurp(path);
  // "default" sorts before "staging", and client_key is the first of its keys, so these two lines
  // must open the file.
  EXPECT_EQ(text.rfind("[default]\n  client_key = \"~/.zarn/alice.pem\"\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  [default.colours]\n    list = [ \"red\", \"green\" ]\n"), std::string::npos) << text;

  // What was written reads back as what was meant.
  auto again = Load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Profiles.at("default").Org, "acme");
  EXPECT_EQ(again->Profiles.at("staging").ServerURL, "https://staging.example.com");
}

TEST_F(ConfigTest, WriteCreatesAPrivateFile) {
  std::string path = (home / "new" / "dir" / "credentials").string();
  Profile p = identity();
  p.ServerURL = "https://z.example.com";
  // The slash and the blank both need escaping. Unescaped, the slash would look like another path
  // segment when the URL is read back.
  p.Org = "a/b c";
  ASSERT_TRUE(WriteProfile(path, "default", p));
  // Both missing levels are checked, because every directory created on the way must be private,
  // not just the last.
  EXPECT_EQ(modeOf(home / "new"), 0700u);
  EXPECT_EQ(modeOf(home / "new" / "dir"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto back = Load(path)->Profiles.at("default");
  EXPECT_EQ(back.Org, "a/b c");
  EXPECT_EQ(back.RawServerURL, "https://z.example.com/organizations/a%2Fb%20c");

  EXPECT_EQ(WriteProfile(path, "", p).error().message(), "config: profile name is required");
  EXPECT_EQ(WriteProfile(path, "x", Profile{}).error().message(), "config: profile is missing client_name");
  // Existing text that does not parse is an error and not an empty document; otherwise the write
  // would drop whatever the file held.
  auto junk = write("junk", "[default\n");
  auto bad = WriteProfile(junk, "default", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("config: toml: line 1", 0), 0u) << bad.error().message();
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFile) {
  const std::string original =
      "[default]\nclient_name = \"alice\"\nclient_key = \"k\"\n\n[prod]\nclient_name = \"ops\"\nclient_key = \"p\"\n";
  auto path = write(".zarn/credentials", original);
  Profile p = identity();
  // Makes the new file far larger than the 16-byte limit set below, so the write cannot finish.
  p.SecretFile = std::string(4096, 's');
  // A file-size limit stands in for a full disk.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, the write call
  // fails with an error the code can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard limit again.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = WriteProfile(path, "default", p);
  // Restored before the assertions, so that a failing check can still write its own output to a
  // file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("config: write " + path + ": ", 0), 0u) << st.error().message();
  EXPECT_EQ(slurp(path), original);
  // One entry left in the directory means that the unfinished temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".zarn"), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, WriteThroughASymlinkKeepsTheLink) {
  // The target already holds another profile, so a write that went around the link would show up
  // as a wrong count below.
  auto real = write("dotfiles/credentials", "[other]\nclient_name = \"o\"\nclient_key = \"k\"\n");
  fs::create_directories(home / ".zarn");
  fs::path link = home / ".zarn" / "credentials";
  fs::create_symlink(real, link);
  ASSERT_TRUE(WriteProfile(link.string(), "default", identity()));
  EXPECT_TRUE(fs::is_symlink(link));
  // Reading the target directly finds "other" and the new "default", which proves that the content
  // went through the link.
  EXPECT_EQ(Load(real)->Profiles.size(), 2u);
}

TEST_F(ConfigTest, UpdateProfile) {
  std::string path = (home / ".zarn" / "credentials").string();
  // The file does not exist yet, so the callback gets an empty profile and the update creates both
  // directory and file.
  auto fresh = UpdateProfile(path, "default", [](Profile& p) -> zarn::Status {
    EXPECT_EQ(p.ClientName, "");
    p = identity();
    p.RawServerURL = "https://z.example.com/organizations/acme";
    return {};
  });
  ASSERT_TRUE(fresh) << fresh.error().message();

  ASSERT_TRUE(UpdateProfile(path, "default", [](Profile& p) -> zarn::Status {
    // The first update set only RawServerURL. Org is filled now because this second update loaded
    // and parsed what was written.
    EXPECT_EQ(p.Org, "acme");
    p.SecretFile = "~/.zarn/secret";
    return {};
  }));
  auto p = Load(path)->Profiles.at("default");
  EXPECT_EQ(p.SecretFile, "~/.zarn/secret");
  EXPECT_EQ(p.ServerURL, "https://z.example.com");
  EXPECT_EQ(p.ClientName, "alice");

  auto refused = UpdateProfile(path, "default", [](Profile&) -> zarn::Status {
    return zarn::Fail(zarn::platform::errors::New("no thanks"));
  });
  EXPECT_EQ(refused.error().message(), "no thanks");
  // The callback is empty here and calling it would throw, so this also pins the order: the name
  // is checked first.
  EXPECT_EQ(UpdateProfile(path, "", nullptr).error().message(), "config: profile name is required");
  auto junk = write("junk", "[default\n");
  // A file that cannot be parsed must fail the update; only a missing one counts as a fresh start.
  EXPECT_FALSE(UpdateProfile(junk, "default", [](Profile&) -> zarn::Status { return {}; }));
}

}  // namespace
