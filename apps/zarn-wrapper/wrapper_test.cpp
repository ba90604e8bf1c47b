// The wrapper program run as users run it: an installation named through the environment,
// and stand-ins for the programs it starts that record their arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/process.h"
#include "testing/scratch_dir.h"
#include "testing/vendry-site/vendry_site.h"

namespace {

namespace fs = std::filesystem;
using zarn::platform::process::Output;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so the scratch directory, the Ruby cache under
// `home` and the call log aren't shared, and a test may damage its installation without putting it
// back.
struct Workstation : ::testing::Test {
  zarn::testing::ScratchDir dir{"zarn-wrapper"};
  fs::path install, home, bin, log;

  // Replaces any earlier text and makes missing parent directories first, because ofstream won't.
  // The stream is a temporary that closes at the end of its statement, so the text is written
  // before the mode is set. Scripts need 0755; the default 0644 can't be executed.
  void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode);
  }
  void SetUp() override {
    install = dir.path() / "install";
    home = dir.path() / "home";
    bin = dir.path() / "bin";
    log = dir.path() / "calls.log";
    fs::create_directories(home);
    manifests("1.2.3");
    // `version` is expected to print the first marrow entry here, 3.4.0, and not the 0.0.1 that
    // manifests() gives as its locked_version.
    put(install / "gem-version-manifest.json", R"({"marrow": ["3.4.0", "3.3.0"], "hulo-cli": ["5.1.0"]})");
    put(install / "bin" / "ruby-env-script.rb", "# written by the installation\n");
    // The installation's Ruby writes the cache for the build it finds in the manifest.
    put(install / "embedded" / "bin" / "ruby",
        "#!/bin/sh\n"
        "build=$(sed -n 's/.*\"build_version\": *\"\\([^\"]*\\)\".*/\\1/p' \"" + (install / "version-manifest.json").string() +
            "\")\n"
            "echo \"regenerated for $build\"\n"
            "cat > \"$2\" <<EOF\n"
            "{\"build_version\": \"$build\", \"hulo-cli\": \"5.1.0\",\n"
            " \"ruby info\": {\"Executable\": \"/opt/ruby\", \"Version\": \"3.4.1\",\n"
            "   \"RubyGems\": {\"RubyGems Version\": \"3.6.2\", \"RubyGems Platforms\": [\"ruby\", \"x86_64-linux\"]}},\n"
            " \"stowa path\": {\"GEM_ROOT\": \"/opt/gems\", \"GEM_HOME\": \"/home/g\", \"GEM_PATH\": \"/home/g;/opt/gems\",\n"
            "   \"PATH\": \"/opt/bin;/usr/bin\"}}\n"
            "EOF\n",
        fs::perms(0755));
    for (const char* name : {"zarn-cli", "zarn-analyze", "zarn-corvane-collect"}) {
      put(bin / name,
          "#!/bin/sh\nprintf '%s' \"" + std::string(name) + "\" >> \"" + log.string() +
              "\"\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> \"" + log.string() + "\"; done\necho >> \"" +
              log.string() + "\"\nexit ${STANDIN_STATUS:-0}\n",
          fs::perms(0755));
    }
  }
  void manifests(const std::string& build) {
    put(install / "version-manifest.json",
        R"({"build_version": ")" + build + R"(", "lintary": "6.0.0", "software": {"hulo": {"locked_version": "18.5.0"}, "marrow": {"locked_version": "0.0.1"}}})");
  }
  // Starts the wrapper with the defaults below, overridden by `env`. `input` becomes its standard
  // input, for commands that ask a question. With `standins` false the scratch bin directory is
  // left off PATH, so the programs in it can't be found. If the wrapper can't be started, the test
  // is marked failed and an empty Output comes back, so the caller can carry on.
  Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, bool standins = true,
             const std::string& input = "") {
    zarn::platform::process::Options o;
    o.stdinText = input;
    o.env = std::map<std::string, std::string>{
        {"HOME", home.string()},
        {"PATH", (standins ? bin.string() + ":" : std::string()) + "/usr/bin:/bin"},
        {"ZARN_WORKSTATION_INSTALL_DIR", install.string()},
        {"LOCALAPPDATA", (dir.path() / "appdata").string()}};
    for (auto& [k, v] : env) {
      // The marker `<unset>` removes a default altogether; an empty string would leave the
      // variable defined but empty.
      if (v == "<unset>") o.env->erase(k);
      else (*o.env)[k] = v;
    }
    args.insert(args.begin(), WRAPPER_BIN);
    auto r = zarn::platform::process::Run(args, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Output{};
  }
  std::string calls() {
    std::string c = readFile(log);
    fs::remove(log);
    return c;
  }
};

TEST_F(Workstation, ArgumentsPassThroughUnchangedAndStatusesComeBack) {
  run({"version"});  // the first run makes the Ruby cache
  struct Case {
    std::vector<std::string> args;
    std::string status;
    // The first word alone doesn't settle the program: `report cookbooks` goes to zarn-analyze,
    // `report session` to zarn-cli.
    std::string call;
    int code;
  } cases[] = {
      {{"install", "Policyfile.rb"}, "0", "zarn-cli [install] [Policyfile.rb]\n", 0},
      {{"install"}, "3", "zarn-cli [install]\n", 3},
      {{"diff", "--debug", "--head", "a b"}, "42", "zarn-cli [diff] [--debug] [--head] [a b]\n", 42},
      {{"--debug", "exec", "ls", "-la"}, "0", "zarn-cli [--debug] [exec] [ls] [-la]\n", 0},
      {{"capture", "web01", "-D", "-p", "prod"}, "0", "zarn-analyze [capture] [web01] [-D] [-p] [prod]\n", 0},
      {{"report", "cookbooks", "-w", "5", "--anonymize"}, "0",
       "zarn-analyze [report] [cookbooks] [-w] [5] [--anonymize]\n", 0},
      {{"report", "session", "30"}, "0", "zarn-cli [report] [session] [30]\n", 0},
      {{"env", "-d"}, "0", "zarn-cli [env] [-d]\n", 0},
      {{"push", "prod", "Policyfile.rb"}, "0", "zarn-cli [push] [prod] [Policyfile.rb]\n", 0},
      // the parser refuses these before anything starts, and says nothing
      {{"report", "upload", "only-one"}, "0", "", 1},
      {{"no-such-command"}, "0", "", 1},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    auto r = run(c.args, {{"STANDIN_STATUS", c.status}});
    EXPECT_EQ(calls(), c.call);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // A program that isn't there: status 1 and no message.
  auto r = run({"install"}, {}, false);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Workstation, RolloutReporting) {
  run({"version"});
  std::map<std::string, std::string> env = {{"HULO_AC_ROLLOUT_ENABLED", "1"},
                                            {"HULO_AC_SERVER_URL", "https://zarn.example/organizations/acme"},
                                            {"HULO_AC_SERVER_USER", "ops"},
                                            {"HULO_AC_CORVANE_URL", "https://corvane.example"}};
  auto r = run({"push", "prod", "Policyfile.rb"}, env);
  EXPECT_EQ(r.err, "ERROR: HULO_AC_CORVANE_TOKEN environment variable must be set for rollout reporting\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 1);
  // The token is checked before the push, so a missing one can't leave a push done and unreported.
  EXPECT_EQ(calls(), "");

  env["HULO_AC_CORVANE_TOKEN"] = "t";
  r = run({"push", "prod", "Policyfile.rb"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The push runs first and the report second. The push's arguments return as -g and -l, the
  // server URL and user as -s and -u; the token isn't on the command line.
  EXPECT_EQ(calls(),
            "zarn-cli [push] [prod] [Policyfile.rb]\n"
            "zarn-corvane-collect [report-new-rollout] [-g] [prod] [-l] [Policyfile.rb] [-s] "
            "[https://zarn.example/organizations/acme] [-u] [ops]\n");
  env["STANDIN_STATUS"] = "5";  // the push failed: no report
  // `env` still holds the token and the other settings, so reporting is switched on, yet the log
  // must show the push alone.
  r = run({"push", "prod"}, env);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(calls(), "zarn-cli [push] [prod]\n");
}

TEST_F(Workstation, StartupAndTheRubyCache) {
  auto r = run({"version"});
  // rfind from position 0 can match only at the very start, so this is a starts-with test; the
  // same form recurs below.
  EXPECT_EQ(r.out.rfind("regenerated for 1.2.3\n", 0), 0u) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  r = run({"version"});  // same build: the cache is used as it is
  EXPECT_EQ(r.out.find("regenerated"), std::string::npos) << r.out;
  // A component found in neither manifest is printed as `unknown` and doesn't fail the command.
  // The client version is hulo's locked_version, 18.5.0.
  EXPECT_EQ(r.out,
            "Zarn Workstation version: 1.2.3\nZarn Client version: 18.5.0\nZarn Auditor version: unknown\n"
            "Zarn CLI version: 5.1.0\nMarrow version: 3.4.0\nTest Pomvi version: unknown\nLintary version: 6.0.0\n");
  // The cache directory must be open to its owner alone.
  EXPECT_EQ(fs::status(home / ".zarn").permissions() & fs::perms::all, fs::perms(0700));
  manifests("1.2.4");  // a new build: made again, before the command's own output
  r = run({"--version"});
  EXPECT_EQ(r.out.rfind("regenerated for 1.2.4\nZarn Workstation version: 1.2.4\n", 0), 0u) << r.out;

  // The cache can't be made: said on standard output, and the command still runs.
  fs::remove(home / ".zarn" / "ruby-env.json");
  // The cache had to be removed first: with one for 1.2.4 in place Ruby wouldn't be started, and
  // its missing execute bit would make no difference.
  fs::permissions(install / "embedded" / "bin" / "ruby", fs::perms(0644));
  r = run({"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Zarn Workstation version: 1.2.4"), std::string::npos) << r.out;
  fs::permissions(install / "embedded" / "bin" / "ruby", fs::perms(0755));

  // No installation named: a log line and status 1; a manifest missing: status 4.
  r = run({"version"}, {{"ZARN_WORKSTATION_INSTALL_DIR", "<unset>"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("InstallDir"), std::string::npos) << r.err;
  // version-manifest.json stays, so status 4 is down to the gem manifest alone.
  fs::remove(install / "gem-version-manifest.json");
  r = run({"version"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
}

TEST_F(Workstation, EnvironmentReport) {
  run({"version"});
  auto r = run({"env"}, {{"HULO_WORKSTATION_HOME", "/srv/zw"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out.rfind("----:\n", 0), 0u) << r.out;
  // The opening `----:` and its newline are six characters, cut off before the rest is parsed as
  // YAML.
  YAML::Node y = YAML::Load(r.out.substr(6));
  EXPECT_EQ(y["Zarn Workstation"]["Version"].as<std::string>(), "5.1.0");
  EXPECT_EQ(y["Zarn Workstation"]["Home"].as<std::string>(), "/srv/zw");
  EXPECT_EQ(y["Zarn Workstation"]["Install Directory"].as<std::string>(), install.string());
  // Follows from LOCALAPPDATA, which run() points into the scratch directory.
  EXPECT_EQ(y["Zarn Workstation"]["Policyfile Config"]["Cache Path"].as<std::string>(),
            (dir.path() / "appdata" / "zarn-workstation" / "cache").string());
  EXPECT_EQ(y["Ruby"]["Version"].as<std::string>(), "3.4.1");
  EXPECT_EQ(y["Ruby"]["RubyGems"]["RubyGems Platforms"][1].as<std::string>(), "x86_64-linux");
  EXPECT_EQ(y["Ruby"]["RubyGems"]["Gem Environment"]["Gem Path"][1].as<std::string>(), "/opt/gems");
  EXPECT_EQ(y["Path"][0].as<std::string>(), "/opt/bin");
  // Parsed YAML hides the layout, so this looks at the raw text: `Zarn Workstation:` with its
  // newline is 18 characters, and the version line, indented by four spaces, must follow directly.
  // If neither text were found the check would still fail, since npos differs from npos + 18.
  EXPECT_EQ(r.out.find("    Version: 5.1.0"), r.out.find("Zarn Workstation:\n") + 18) << r.out;

  r = run({"env", "--unknown"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Prints environment variables used by Zarn Workstation"), std::string::npos) << r.out;
  // The log hasn't been read until now, so this covers `version` and both `env` runs: the wrapper
  // answers them itself.
  EXPECT_EQ(calls(), "");
}

TEST_F(Workstation, CommunitySiteCommands) {
  run({"version"});
  auto site = zarn::testing::vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  // `old` is deprecated in favour of `nginx`. Each cookbook has two versions, so a test can ask
  // for the older one or see which is taken by default.
  for (auto [name, deprecated] : {std::pair{"apt", false}, {"nginx", false}, {"old", true}}) {
    zarn::testing::vendry_site::CookbookFixture c;
    c.name = name;
    c.maintainer = "ops";
    c.deprecated = deprecated;
    if (deprecated) c.replacement = "nginx";
    c.versions = {{"1.0.0"}, {"1.1.0"}};
    ASSERT_TRUE((*site)->AddCookbook(c));
  }
  std::string url = (*site)->URL();
  // NO_COLOR keeps colour codes out of the output, which is compared as plain text.
  auto vendry = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "vendry");
    args.insert(args.end(), {"--vendry-site", url});
    return run(args, {{"NO_COLOR", "1"}});
  };
  struct Case {
    std::vector<std::string> args;
    // A leading `~` means the output need only start with the rest; anything else must match in
    // full.
    std::string out;
    int status;
  } cases[] = {
      {{"list", "cookbook"}, "-   apt\n-   nginx\n-   old\n", 0},
      {{"list", "cookbook", "--format", "text"}, "[\"apt\",\"nginx\",\"old\"]\n", 0},
      {{"list", "profile"}, "only cookbook  artifact type is supported as of now.\n", 1},
      {{"list"}, "FATAL: please provide artifact type\n", 1},
      {{"show", "cookbook"}, "please provide artifact type  and artifact term both.!\n", 1},
      {{"search", "--query", "ng"}, "please provide artifact type.! i.e (cookbook or profile\n", 1},
      {{"show", "cookbook", "nope"}, "~ERROR: ", 1},
      {{"download", "cookbook", "old"},
       "DEPRECATION: This cookbook has been deprecated. \nWARNING: It has been replaced by " + url +
           "/api/v1/cookbooks/nginx.\nWARNING: Use --force to force download deprecated cookbook.\nERROR: not able to "
           "download deprecated cookbook without force\n",
       1},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    auto r = vendry(c.args);
    if (c.out.rfind("~", 0) == 0) EXPECT_EQ(r.out.rfind(c.out.substr(1), 0), 0u) << r.out;
    else EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.status);
  }
  auto r = vendry({"show", "cookbook", "nginx", "1.1.0", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\n    \"version\": \"1.1.0\""), std::string::npos) << r.out;
  r = vendry({"search", "cookbook", "ngi"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind("nginx:\n", 0), 0u) << r.out;

  // A download to a named file; a deprecated cookbook with --force.
  r = vendry({"download", "cookbook", "nginx", "1.0.0", "--file", (dir.path() / "n.tgz").string()});
  EXPECT_EQ(r.out, "Downloading nginx from Vendry at version 1.0.0 to " + (dir.path() / "n.tgz").string() +
                       "\nCookbook saved: " + (dir.path() / "n.tgz").string() + "\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GT(fs::file_size(dir.path() / "n.tgz"), 0u);
  r = vendry({"download", "cookbook", "old", "--force", "-f", (dir.path() / "old.tgz").string()});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // No version was given, so the later of the two is taken.
  EXPECT_NE(r.out.find("at version 1.1.0"), std::string::npos) << r.out;
}

TEST_F(Workstation, CommunitySiteInstallIntoAGitRepository) {
  run({"version"});
  auto site = zarn::testing::vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  // ASSERT_TRUE returns from the function it stands in, so a failure here ends this lambda and not
  // the whole test.
  auto add = [&](const std::string& name, const std::string& version, std::map<std::string, std::string> deps,
                 std::map<std::string, std::string> files) {
    zarn::testing::vendry_site::CookbookFixture c;
    c.name = name;
    c.maintainer = "ops";
    zarn::testing::vendry_site::VersionFixture v;
    v.version = version;
    v.dependencies = std::move(deps);
    v.files = std::move(files);
    c.versions = {v};
    ASSERT_TRUE((*site)->AddCookbook(c));
  };
  add("app", "1.0.0", {{"lib", ">= 0.0.0"}}, {{"recipes/default.rb", "log 'app 1'\n"}});
  add("lib", "0.2.0", {}, {{"recipes/default.rb", "log 'lib'\n"}});
  // Counted from `repo/evil`, this path leads to `outside` beside the repository, where the last
  // checks look for it.
  add("evil", "1.0.0", {}, {{"../../outside", "x\n"}});

  fs::path repo = dir.path() / "repo";
  // The wrapper's HOME is a scratch directory with no git configuration, so these variables supply
  // the identity that commits need.
  std::map<std::string, std::string> gitEnv = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                               {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                                               {"NO_COLOR", "1"}};
  // Runs git inside `repo` and returns its standard output. A failing command marks the test
  // failed but doesn't stop it.
  auto git = [&](std::vector<std::string> args) {
    zarn::platform::process::Options o;
    o.extraEnv = gitEnv;
    args.insert(args.begin(), {"git", "-C", repo.string()});
    auto r = zarn::platform::process::Run(args, o);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
    return r ? r->out : "";
  };
  fs::create_directories(repo);
  git({"init", "-q", "-b", "master"});
  put(repo / "README", "cookbooks\n");
  git({"add", "."});
  // The install turns down uncommitted changes, so README has to be committed. That also gives
  // `master` a commit for new branches to start from.
  git({"commit", "-q", "-m", "start"});
  auto install = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"vendry", "install", "cookbook"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--cookbook-path", repo.string(), "--vendry-site", (*site)->URL()});
    return run(args, gitEnv);
  };

  auto r = install({"app"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Cookbook app version 1.0.0 successfully installed\n"), std::string::npos) << r.out;
  // Only `app` was asked for; `lib` comes in through the dependency `>= 0.0.0`, which 0.2.0 meets.
  EXPECT_NE(r.out.find("Cookbook lib version 0.2.0 successfully installed\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(repo / "app" / "recipes" / "default.rb"), "log 'app 1'\n");
  EXPECT_TRUE(fs::exists(repo / "lib" / "metadata.json"));
  EXPECT_EQ(git({"tag", "--list"}), "cookbook-site-imported-app-1.0.0\ncookbook-site-imported-lib-0.2.0\n");
  // The import leaves a `hulo-vendor-app` branch behind, but the user must end up back on
  // `master`.
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "master\n");
  EXPECT_NE(git({"branch", "--list"}).find("hulo-vendor-app"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo / "app.tar.gz"));

  // The same version again changes nothing.
  r = install({"lib"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("No changes made to lib\n"), std::string::npos) << r.out;

  // A local change and a new version touching the same line: a conflict, status 3.
  put(repo / "app" / "recipes" / "default.rb", "log 'app local'\n");
  // -a stages changed tracked files, so no separate add is needed. From the common `app 1`,
  // `master` now has `app local` and the import brings `app 2`, which git can't merge by itself.
  git({"commit", "-q", "-am", "local"});
  add("app", "1.1.0", {}, {{"recipes/default.rb", "log 'app 2'\n"}});
  r = install({"app", "--skip-dependencies"});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("You have merge conflicts - please resolve manually\n"), std::string::npos) << r.out;
  // A half-done merge would count as uncommitted changes and upset the cases that follow.
  git({"merge", "--abort"});

  // Refusals: uncommitted changes, a second name where a version goes, a tarball that climbs out.
  put(repo / "scratch", "x\n");
  r = install({"lib"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("You have uncommitted changes to your cookbook repo"), std::string::npos) << r.out;
  // The untracked file was enough for a refusal; left here, it would make the next installs fail
  // for the wrong reason.
  fs::remove(repo / "scratch");
  r = install({"app", "lib"});
  EXPECT_EQ(r.out, "FATAL: Installing multiple cookbooks at once is not supported.\n");
  EXPECT_EQ(r.exitCode, 1);
  r = install({"evil"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_FALSE(fs::exists(repo.parent_path() / "outside"));
}

TEST_F(Workstation, CommunitySiteUnshareWithTheLegacyIdentity) {
  run({"version"});
  auto site = zarn::testing::vendry_site::VendrySite::Start();
  ASSERT_TRUE(site) << site.error().message();
  fs::path cfg = dir.path() / "legacy";
  fs::create_directories(cfg);
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = zarn::platform::process::Run(args);
    EXPECT_TRUE(r && r->exitCode == 0);
    return r ? r->out : "";
  };
  openssl({"genrsa", "-traditional", "-out", (cfg / "alice.pem").string(), "2048"});
  (*site)->AddUser("alice", openssl({"rsa", "-in", (cfg / "alice.pem").string(), "-pubout"}));
  // client_key names a path the test doesn't create, while the key lies beside config.rb as
  // alice.pem. The unshare that succeeds below therefore needs the wrapper to find it there.
  put(cfg / "config.rb", "node_name 'alice'\nclient_key '/somewhere/else/alice.pem'\nhulo_server_url 'x'\n");
  // config.rb names alice, so she may unshare `mine` but not `theirs`, whose maintainer is bob.
  for (auto [name, owner] : {std::pair{"mine", "alice"}, {"theirs", "bob"}}) {
    zarn::testing::vendry_site::CookbookFixture c;
    c.name = name;
    c.maintainer = owner;
    c.versions = {{"1.0.0"}};
    ASSERT_TRUE((*site)->AddCookbook(c));
  }
  auto unshare = [&](const std::string& name, const std::string& answer, const std::string& config) {
    return run({"vendry", "unshare", "cookbook", name, "--config", config, "--vendry-site", (*site)->URL()},
               {{"NO_COLOR", "1"}}, true, answer);
  };
  std::string ask = "Do you really want to unshare all versions of the cookbook mine? (Y/N): ";
  auto r = unshare("mine", "n\n", cfg.string());
  EXPECT_EQ(r.out, ask + "You said no, so I'm done here.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ((*site)->Count("DELETE", "/api/v1/cookbooks/mine"), 0);

  r = unshare("mine", "Y\n", cfg.string());
  EXPECT_EQ(r.out, ask + "Unshared all versions of the cookbook mine\n");
  EXPECT_EQ(r.exitCode, 0);
  // Unsharing doesn't fetch the cookbook first. This has to be checked before the `show` below,
  // which asks the site for it.
  EXPECT_EQ((*site)->Count("GET", "/api/v1/cookbooks/mine"), 0);
  r = run({"vendry", "show", "cookbook", "mine", "--vendry-site", (*site)->URL()}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 1);

  r = unshare("theirs", "y\n", cfg.string());
  EXPECT_NE(r.out.find("ERROR: Forbidden: You must be the maintainer of theirs to unshare it"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.exitCode, 1);
  // The question is asked before the configuration is looked for, so the warning follows the
  // prompt on the same line.
  r = unshare("theirs", "y\n", (dir.path() / "nowhere").string());
  EXPECT_EQ(r.out, "Do you really want to unshare all versions of the cookbook theirs? (Y/N): WARNING: No hulo "
                   "configuration file found at " + (dir.path() / "nowhere").string() + " \n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Workstation, CommunitySiteShareGoesThroughPlim) {
  run({"version"});
  put(bin / "plim",
      "#!/bin/sh\nprintf 'plim' >> \"" + log.string() + "\"\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> \"" +
          log.string() + "\"; done\necho >> \"" + log.string() + "\"\necho \"$PLIM_SAYS\"\nexit ${STANDIN_STATUS:-0}\n",
      fs::perms(0755));
  auto share = [&](std::map<std::string, std::string> env) {
    env["NO_COLOR"] = "1";
    return run({"vendry", "share", "cookbook", "nginx", "-o", "cookbooks", "--dry-run"}, env);
  };
  auto r = share({{"PLIM_SAYS", "Uploaded nginx"}});
  // The word `cookbook` is dropped on the way to plim; the name and options keep their order.
  EXPECT_EQ(calls(), "plim [vendry] [share] [nginx] [-o] [cookbooks] [--dry-run]\n");
  EXPECT_EQ(r.out, "Uploaded nginx\n");
  EXPECT_EQ(r.exitCode, 0);
  // Usage text from plim is replaced by the wrapper's own hint, even though plim exited with 0.
  r = share({{"PLIM_SAYS", "usage: plim vendry share COOKBOOK"}});
  EXPECT_EQ(r.out, "Use following command to share cookbook, hulo vendry share cookbook COOKBOOKNAME \n");
  // plim's status 2 appears only in the message; the wrapper itself returns 1.
  r = share({{"PLIM_SAYS", "no such cookbook"}, {"STANDIN_STATUS", "2"}});
  EXPECT_EQ(r.out, "no such cookbook\nERROR: plim exited with status 2\n");
  EXPECT_EQ(r.exitCode, 1);
  calls();
}

}  // namespace
