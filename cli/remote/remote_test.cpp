#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/remote/remote.h"
#include "testing/scratch_dir.h"
#include "platform/fsutil/fsutil.h"
#include "platform/sshagent/sshagent.h"

namespace zarn::cli::remote {
namespace {

namespace fs = std::filesystem;
using zarn::platform::fsutil::PathOf;
using zarn::platform::fsutil::TextOf;

const char* kKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----";

TEST(BootstrapCommand, WholeScript) {
  BootstrapOptions o;
  o.NodeName = "web01";
  o.ServerURL = "https://zarn.example/organizations/acme";
  o.ClientKey = kKey;
  o.RunList = {"recipe[base]", "role[web]"};
  auto got = BootstrapCommand(o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string(
                      "set -e\n"
                      "ZARN_INSTALLER=\"$(mktemp)\"\n"
                      "trap 'rm -f \"$ZARN_INSTALLER\"' EXIT\n"
                      "curl -fsSL '") + kDefaultInstallURL + "' -o \"$ZARN_INSTALLER\"\n"
                      "sudo bash \"$ZARN_INSTALLER\"\n"
                      "sudo mkdir -p /etc/zarn\n"
                      "sudo install -m 0600 /dev/null /etc/zarn/client.pem\n"
                      "cat <<'ZARN_EOF' | sudo tee '/etc/zarn/client.pem' >/dev/null\n" + kKey + "\nZARN_EOF\n"
                      "sudo chmod 0600 /etc/zarn/client.pem\n"
                      "cat <<'ZARN_EOF' | sudo tee '/etc/zarn/client.rb' >/dev/null\n"
                      "hulo_server_url 'https://zarn.example/organizations/acme'\n"
                      "node_name 'web01'\n"
                      "client_key '/etc/zarn/client.pem'\n"
                      "\nZARN_EOF\n"
                      "cat <<'ZARN_EOF' | sudo tee '/etc/zarn/first-boot.json' >/dev/null\n"
                      "{\n  \"hulo_environment\": \"_default\",\n  \"run_list\": [\n    \"recipe[base]\",\n"
                      "    \"role[web]\"\n  ]\n}\nZARN_EOF\n"
                      "sudo zarn-client -j /etc/zarn/first-boot.json");
}

TEST(BootstrapCommand, Variations) {
  struct Case {
    std::string name;
    std::function<void(BootstrapOptions&)> set;
    std::vector<std::string> has, hasNot;
    std::string err = "";
  } cases[] = {
      {"policy", [](auto& o) { o.PolicyName = "app", o.PolicyGroup = "prod"; },
       {"{\n  \"policy_group\": \"prod\",\n  \"policy_name\": \"app\"\n}"}, {"hulo_environment"}},
      {"environment", [](auto& o) { o.Environment = "staging"; }, {"\"hulo_environment\": \"staging\""}, {}},
      {"no sudo", [](auto& o) { o.Sudo = false; }, {"\nbash \"$ZARN_INSTALLER\"\n", "| tee '/etc/zarn/client.rb'"},
       {"sudo"}},
      {"version", [](auto& o) { o.Version = "18.2"; }, {"sudo bash \"$ZARN_INSTALLER\" -v '18.2'\n"}, {}},
      {"quote in URL", [](auto& o) { o.InstallURL = "https://h/it's.sh"; },
       {"curl -fsSL 'https://h/it'\"'\"'s.sh' -o"}, {}},
      {"ruby quoting", [](auto& o) { o.NodeName = "o'brien\\x"; }, {"node_name 'o\\'brien\\\\x'\n"}, {}},
      {"digest checked before running",
       [](auto& o) { o.InstallSHA256 = std::string(64, 'A'); },
       {"-o \"$ZARN_INSTALLER\"\nprintf '%s  %s\\n' '" + std::string(64, 'a') +
        "' \"$ZARN_INSTALLER\" | sha256sum -c --quiet -\nsudo bash"},
       {}},
      {"http allowed when asked",
       [](auto& o) { o.InstallURL = "http://h/i.sh", o.AllowInsecureInstallURL = true; }, {"curl -fsSL 'http://h/i.sh'"},
       {}},
      {"http refused", [](auto& o) { o.InstallURL = "http://h/i.sh"; }, {}, {},
       "refusing install script URL \"http://h/i.sh\": the installer runs as root on the node, so it must come over "
       "https (pass --allow-insecure-bootstrap-url to use it anyway)"},
      {"bad digest", [](auto& o) { o.InstallSHA256 = "abc"; }, {}, {},
       "--bootstrap-sha256 must be 64 hexadecimal digits, not \"abc\""},
      {"no node name", [](auto& o) { o.NodeName = ""; }, {}, {}, "node name is required"},
      {"no server", [](auto& o) { o.ServerURL = ""; }, {}, {}, "server URL is required"},
      {"no key", [](auto& o) { o.ClientKey = ""; }, {}, {}, "client key is required"},
      {"newline in name", [](auto& o) { o.NodeName = "a\nb"; }, {}, {},
       "refusing a node name containing a newline: \"a\\nb\""},
      {"CR in URL", [](auto& o) { o.ServerURL = "https://x\r"; }, {}, {},
       "refusing a server URL containing a newline: \"https://x\\r\""},
      {"heredoc end in the key", [](auto& o) { o.ClientKey = std::string("x\nZARN_EOF\r\ny"); }, {}, {},
       "refusing to write /etc/zarn/client.pem: its content contains a ZARN_EOF line, which would end the heredoc "
       "early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapOptions o;
    o.NodeName = "web01";
    o.ServerURL = "https://zarn.example/organizations/acme";
    o.ClientKey = kKey;
    c.set(o);
    auto got = BootstrapCommand(o);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    for (const auto& h : c.has) EXPECT_NE(got->find(h), std::string::npos) << h << "\n" << *got;
    for (const auto& h : c.hasNot) EXPECT_EQ(got->find(h), std::string::npos) << h << "\n" << *got;
  }
}

// A runner that fails on chosen hosts and records how many ran at once.
struct fakeRunner : Runner {
  std::set<std::string> failing;
  mutable std::atomic<int> running{0}, peak{0};
  mutable std::mutex mu;
  mutable std::vector<std::string> ran;
  CommandResult Run(const Context&, const Target& t, const std::string& cmd, const SSHOptions&) const override {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> l(mu);
      ran.push_back(t.Host);
    }
    --running;
    CommandResult r;
    r.Host = t.Host;
    r.Stdout = cmd + " on " + t.Host + "\n";
    if (failing.count(t.Host)) r.ExitCode = 3;
    return r;
  }
};

TEST(RunMany, OrderConcurrencyAndStopping) {
  std::vector<Target> five = {{"h1"}, {"h2"}, {"h3"}, {"h4"}, {"h5"}};
  {
    fakeRunner f;
    auto rs = RunMany(Context(), f, five, "up", {}, 2, false);
    ASSERT_EQ(rs.size(), 5u);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(rs[i].Stdout, "up on h" + std::to_string(i + 1) + "\n");
    EXPECT_EQ(f.peak.load(), 2);
  }
  {
    fakeRunner f;
    f.failing = {"h2"};
    auto rs = RunMany(Context(), f, five, "up", {}, 1, true);
    EXPECT_EQ(f.ran, (std::vector<std::string>{"h1", "h2"}));
    for (size_t i = 2; i < 5; i++) {
      EXPECT_TRUE(rs[i].Skipped) << i;
      EXPECT_EQ(rs[i].Host, five[i].Host);
    }
    EXPECT_EQ(rs[1].ExitCode, 3);
  }
  {
    fakeRunner f;  // zero or negative concurrency still runs, one at a time
    auto rs = RunMany(Context(), f, five, "up", {}, 0, false);
    EXPECT_EQ(f.peak.load(), 1);
    EXPECT_FALSE(rs[4].Skipped);
  }
}

TEST(CommandResult, JSONShape) {
  CommandResult ok{"h1", "out\n", "", 0, "", false};
  CommandResult skipped{"h2", "", "", 0, "", true};
  CommandResult failed{"h3", "", "e\n", 255, "dial ssh: refused", false};
  EXPECT_EQ(ToJSON(ok).dump(), R"({"host":"h1","stdout":"out\n","exit_code":0})");
  EXPECT_EQ(ToJSON(skipped).dump(), R"({"host":"h2","exit_code":0,"skipped":true})");
  EXPECT_EQ(ToJSON(failed).dump(), R"({"host":"h3","stderr":"e\n","exit_code":255,"error":"dial ssh: refused"})");
  EXPECT_EQ(HostPort("::1", 2222), "[::1]:2222");
  EXPECT_EQ(HostPort("web01", 22), "web01:22");
}

TEST(IdentityAgent, FromTheConfigurationFiles) {
  testing::ScratchDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((dir.path() / PathOf(name)).parent_path());
    std::ofstream(dir.path() / PathOf(name)) << text;
    return TextOf(dir.path() / PathOf(name));
  };
  std::string user = write("user/config",
                           "# comment\n"
                           "Include conf.d/*.conf\n"
                           "Host *.internal !db.internal\n"
                           "  IdentityAgent ~/internal.sock\n"
                           "Host db.internal\n"
                           "  IdentityAgent=none\n"
                           "Match host build*,ci user deploy\n"
                           "  IdentityAgent \"%d/build sock\"\n"
                           "Include conf.d/*.conf\n"  // inside the Match block: only when it applies
                           "Host *\n"
                           "  IdentityAgent /first/wins\n");
  write("user/conf.d/a.conf", "Host included\n  IdentityAgent %h-%u.sock\n");
  std::string system = write("system/ssh_config", "Host *\n  IdentityAgent /system.sock\n");
  struct Case {
    std::string host, user, want;
    std::vector<std::string> files;
  } cases[] = {
      {"web.internal", "u", "~/internal.sock", {user, system}},
      {"db.internal", "u", "none", {user, system}},
      {"build1", "deploy", "/home/u/build sock", {user, system}},
      {"build1", "other", "/first/wins", {user, system}},
      {"included", "ops", "included-ops.sock", {user, system}},
      {"elsewhere", "u", "/first/wins", {user, system}},
      {"elsewhere", "u", "/system.sock", {dir.str("missing"), system}},
      {"elsewhere", "u", "", {dir.str("missing")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.user);
    auto got = IdentityAgent(c.host, c.user, "/home/u", c.files);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AgentCandidates, OrderWithoutDuplicates) {
  if (!platform::sshagent::Supported()) GTEST_SKIP() << "no agent is offered on this system";
  auto got = AgentCandidates("~/a.sock", "/home/u/a.sock", "/home/u");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "/home/u/a.sock");
  EXPECT_EQ(got[1], "/home/u/.1password/agent.sock");
  EXPECT_NE(got[2].find("/home/u/Library/Group Containers/"), std::string::npos);
  EXPECT_EQ(AgentCandidates("", "", "").size(), 0u);
}

}  // namespace
}  // namespace zarn::cli::remote
