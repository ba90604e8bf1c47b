// node ssh and node bootstrap against a real OpenSSH server on loopback.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "platform/json/json.h"
#include "testing/e2e.h"
#include "testing/scratch_dir.h"
#include "testing/sshd.h"
#include "testing/test_ca.h"

namespace zarn::testing::e2e {
namespace {

using Value = platform::json::Value;

// Runs the command-line program against a local SSH server and a test Zarn Server, checking exact
// output, exit codes and what was left behind. This fixture starts both, writes a known_hosts file
// into the program's home and offers a helper that adds the connection flags to node ssh. The
// tests built on it cover host lists, authentication, server searches and the refusals of node
// bootstrap. Two separate tests at the end need root, since they start an SSH server whose
// sessions see their own /etc, and so they build their own setup.
struct RemoteE2E : ::testing::Test {
  ServerHome h;
  SSHServer sshd{5};
  std::string port;

  void SetUp() override {
    // These assertions end the setup early, since the port and the known_hosts lines below depend
    // on a server that is up.
    ASSERT_TRUE(h.server);
    ASSERT_TRUE(sshd.ready()) << sshd.log();
    port = std::to_string(sshd.port);
    fs::create_directories(h.dir / ".ssh");
    // Hosts 1, 2, 4 and 5 are known; 3 is not.
    std::ofstream kh(h.dir / ".ssh" / "known_hosts");
    for (int i : {1, 2, 4, 5}) kh << sshd.knownHostsLine(i);
  }
  // ssh runs node ssh with the test's port and user, and no agent unless asked.
  Output ssh(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full = {"node", "ssh"};
    full.insert(full.end(), args.begin(), args.end());
    // Both flag names are pushed first and the port is then inserted before the last element,
    // which gives --ssh-port PORT --ssh-user; the user name pushed next completes the second pair.
    for (const char* f : {"--ssh-port", "--ssh-user"}) full.push_back(f);
    full.insert(full.end() - 1, port);
    full.push_back(sshd.user);
    // A socket passed by the caller is kept, which is how the SSH_AUTH_SOCK case below reaches the
    // program. Otherwise the entry replaces one inherited from the developer's own session.
    if (!env.count("SSH_AUTH_SOCK")) env["SSH_AUTH_SOCK"] = "";
    return h.run(full, RunOptions{"", env});
  }
};

// The sessions may run at the same time, yet the expected text is in the order of the host list,
// so the test also pins that ordering.
TEST_F(RemoteE2E, HostListsOutputAndExitCodes) {
  std::string key = sshd.userKey();
  auto r = ssh({"127.0.0.1 127.0.0.2", "echo hi; echo warn >&2", "--skip-search", "--ssh-identity-file", key,
                "--ssh-agent=false"});
  // For each host the line from standard output comes before the one from standard error.
  EXPECT_EQ(r.out, "127.0.0.1\thi\n127.0.0.1\twarn\n127.0.0.2\thi\n127.0.0.2\twarn\n") << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(h.server->Requests().size(), 0u);  // a host list asks the server nothing

  r = ssh({"127.0.0.1", "echo out; exit 3", "--skip-search", "--ssh-identity-file", key, "--format", "json"});
  auto v = platform::json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  // Comparing the whole dump pins the key order too, and shows that a command which wrote nothing
  // to standard error gets no stderr key.
  EXPECT_EQ(v->dump(), R"([{"host":"127.0.0.1","stdout":"out\n","exit_code":3,"error":"Process exited with status 3"}])");
  // The failure summary goes to standard error, so standard output stays parseable JSON even when
  // a host failed.
  EXPECT_EQ(r.err, "Error: node ssh failed on 1 host(s)\n");
  EXPECT_EQ(r.exitCode, 1);

  // The second of five fails: with one session at a time the last three never start.
  r = ssh({"127.0.0.1 127.0.0.2 127.0.0.4 127.0.0.5 127.0.0.1",
           "case \"$SSH_CONNECTION\" in *' 127.0.0.2 '*) echo no; exit 1;; esac; echo yes", "--skip-search",
           "--ssh-identity-file", key, "--exit-on-error", "--concurrency", "1"});
  EXPECT_EQ(r.out, "127.0.0.1\tyes\n127.0.0.2\tno\n");
  EXPECT_EQ(r.err, "Error: node ssh failed on 1 host(s); 3 not attempted after --exit-on-error\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(RemoteE2E, HostKeysAndAuthentication) {
  std::string key = sshd.userKey();
  // An unknown host key fails that host only; without verification it connects.
  auto r = ssh({"127.0.0.3 127.0.0.1", "echo hi", "--skip-search", "--ssh-identity-file", key});
  // The refused host comes first in the list, so the second line proves that its failure didn't
  // stop the next one. The message contains the port, which differs between runs and is therefore
  // spliced in.
  EXPECT_EQ(r.out, "127.0.0.3\tssh handshake: the host key of 127.0.0.3:" + port +
                       " is not in known_hosts\n127.0.0.1\thi\n");
  EXPECT_EQ(r.err, "Error: node ssh failed on 1 host(s)\n");
  r = ssh({"127.0.0.3", "echo hi", "--skip-search", "--ssh-identity-file", key, "--no-host-key-verify"});
  EXPECT_EQ(r.out, "127.0.0.3\thi\n") << r.err;

  // A key the server doesn't know, no method at all, a missing key file.
  auto other = h.path("other");
  // This key pair is valid but was never given to the server, so the client can offer it and must
  // be turned down.
  ASSERT_EQ(platform::process::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other}, {})->exitCode, 0);
  auto locked = h.path("locked");
  // This key has a passphrase that the command is not told, so the failure comes while reading the
  // key, before any authentication.
  ASSERT_EQ(platform::process::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", locked}, {})->exitCode, 0);
  // Each case holds the extra flags and the start of the expected line. Some messages go on with
  // details from the system or a library, so only the beginning is fixed.
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  } cases[] = {
      {{"--ssh-identity-file", other}, "ssh handshake: unable to authenticate, attempted methods [publickey]"},
      {{"--ssh-agent=false"}, "no SSH authentication method configured"},
      {{"--ssh-identity-file", h.path("missing")}, "read ssh identity file: "},
      {{"--ssh-identity-file", locked}, "parse ssh identity file: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"127.0.0.1", "echo hi", "--skip-search"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = ssh(args);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("127.0.0.1\t" + c.line, 0), 0u) << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }

  // The agent: through the flag, and through SSH_AUTH_SOCK.
  std::string sock = h.path("agent.sock");
  // The agent runs in the foreground through -D, so the forked process id stays the agent's own
  // and can be signalled and reaped at the end.
  pid_t agent = fork();
  if (agent == 0) {
    freopen("/dev/null", "w", stdout);  // it announces its socket, which the test already knows
    execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. Without it the child would carry on running the test as a second
    // copy of the parent.
    _exit(127);
  }
  // The agent creates its socket some time after the fork, so this polls for up to 100 × 20 ms,
  // about two seconds.
  for (int i = 0; i < 100 && !fs::exists(sock); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  platform::process::Options o;
  // The socket is set for ssh-add alone, not for the test process, so the runs below see an agent
  // only where they name one.
  o.extraEnv["SSH_AUTH_SOCK"] = sock;
  auto added = platform::process::Run({"ssh-add", "-q", key}, o);
  EXPECT_TRUE(added && added->exitCode == 0);
  // No identity file is passed here or in the next run, so a successful login can only have used
  // the key held by the agent.
  r = ssh({"127.0.0.1", "echo agent", "--skip-search", "--ssh-agent-socket", sock});
  EXPECT_EQ(r.out, "127.0.0.1\tagent\n") << r.err;
  r = ssh({"127.0.0.1", "echo env", "--skip-search"}, {{"SSH_AUTH_SOCK", sock}});
  EXPECT_EQ(r.out, "127.0.0.1\tenv\n") << r.err;
  // IdentityAgent none in the user's configuration turns the agent off.
  std::ofstream(h.dir / ".ssh" / "config") << "Host 127.0.0.1\n  IdentityAgent none\n";
  r = ssh({"127.0.0.1", "echo env", "--skip-search"}, {{"SSH_AUTH_SOCK", sock}});
  EXPECT_EQ(r.out, "127.0.0.1\tno SSH authentication method configured\n");
  // The agent doesn't exit by itself; waitpid then collects it so no zombie process remains.
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
}

TEST_F(RemoteE2E, HostsFromAServerSearch) {
  // Each node has a role: web1 has an fqdn to connect to, the second has none but carries a usable
  // address as its name, and db1 should match none of the queries below.
  h.seed("nodes", {Value{{"name", "web1"}, {"automatic", {{"fqdn", "127.0.0.1"}}}, {"normal", {{"tags", {"web"}}}}},
                   Value{{"name", "127.0.0.2"}, {"automatic", {{"ipaddress", "127.0.0.2"}}},
                         {"normal", {{"tags", {"webby"}}}}},
                   Value{{"name", "db1"}, {"automatic", {{"fqdn", "127.0.0.4"}}}, {"normal", {{"tags", {"db"}}}}}});
  std::string key = sshd.userKey();
  auto r = ssh({"tags:web", "echo hi", "--ssh-identity-file", key});
  // The query has a colon, so it is sent as written and matches the tag web exactly; the node
  // tagged webby stays out.
  EXPECT_EQ(r.out, "127.0.0.1\thi\n") << r.err;
  r = ssh({"web", "echo hi", "--ssh-identity-file", key});  // tags:web* and the rest
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error: node \"127.0.0.2\" has no \"fqdn\" attribute to connect to. Pick another with --attribute, or pass "
            "--attribute name to use the node name\n");
  // web1 could have been reached, but one node without the attribute fails the lookup, so nothing
  // ran on either of them.
  EXPECT_EQ(r.out, "");
  // Choosing the name works because this node's name is itself a loopback address.
  r = ssh({"tags:webby", "echo hi", "--ssh-identity-file", key, "--attribute", "name"});
  EXPECT_EQ(r.out, "127.0.0.2\thi\n") << r.err;
  r = ssh({"tags:nothing", "echo hi", "--ssh-identity-file", key});
  EXPECT_EQ(r.err, "Error: node ssh found no hosts for query \"tags:nothing\"\n");
  // Empty arguments are treated like missing ones: the command prompts, gets no input and then
  // reports what it needs.
  r = ssh({"", "", "--ssh-identity-file", key});
  EXPECT_EQ(r.err, "Error: node ssh requires search query, command, and --ssh-user\n");
}

TEST_F(RemoteE2E, BootstrapDryRunAndRefusals) {
  // The untidy run list has a space after one comma and nothing after the last, to check that
  // items are trimmed and empty ones dropped.
  auto r = h.run({"node", "bootstrap", "h1", "--ssh-user", "u", "--dry-run", "--run-list", "base, role[web] ,"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("cat <<'ZARN_EOF' | sudo tee '/etc/zarn/client.pem' >/dev/null\nDRY-RUN-CLIENT-KEY\nZARN_EOF\n"),
            std::string::npos)
      << r.out;
  // No --node-name was given, so the name in the script has fallen back to the target h1.
  EXPECT_NE(r.out.find("hulo_server_url '" + h.server->ServerURL("acme") + "'\nnode_name 'h1'\n"), std::string::npos);
  EXPECT_NE(r.out.find("\"run_list\": [\n    \"base\",\n    \"role[web]\"\n  ]"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  // The printed script looks complete, so this count is what shows that the dry run registered
  // nothing.
  EXPECT_EQ(h.count("POST", "/organizations/acme/clients"), 0);

  // Each entry lists the arguments, the expected standard output, standard error and exit code.
  // The --environment case passes the default value on purpose, since giving the flag at all is
  // what gets refused. The last case has no input, so its three prompts land on one line.
  h.check({
      {{"node", "bootstrap", "h1", "--ssh-user", "u", "--node-name", "h1", "--bootstrap-url", "http://get.example/install.sh"}, "",
       "Error: refusing install script URL \"http://get.example/install.sh\": the installer runs as root on the node, "
       "so it must come over https (pass --allow-insecure-bootstrap-url to use it anyway)\n",
       1},
      {{"node", "bootstrap", "h1", "--ssh-user", "u", "--node-name", "h1", "--policy-name", "app"}, "",
       "Error: --policy-name and --policy-group must be provided together\n", 1},
      {{"node", "bootstrap", "h1", "--ssh-user", "u", "--node-name", "h1", "--policy-name", "app", "--policy-group", "prod", "--run-list",
        "x"},
       "", "Error: --run-list cannot be combined with policy bootstrap flags\n", 1},
      {{"node", "bootstrap", "h1", "--ssh-user", "u", "--node-name", "h1", "--policy-name", "app", "--policy-group", "prod",
        "--environment", "_default"},
       "",
       "Error: --environment cannot be combined with policy bootstrap flags (use a run-list/environment or a "
       "Policyfile, not both)\n",
       1},
      {{"node", "bootstrap"}, "Target host []: SSH user []: Node name []: ",
       "Error: node bootstrap requires target, --ssh-user, and node name\n", 1},
  });
  // Checked again after the table: every refusal has to happen before a client is created.
  EXPECT_EQ(h.count("POST", "/organizations/acme/clients"), 0);
}


// A whole bootstrap: the node is this machine behind sshd, whose sessions see a private copy
// of /etc (so /etc/zarn lands in a temporary folder), a stand-in installer served over HTTPS
// by a test CA, and a stand-in zarn-client first on PATH.
TEST(BootstrapE2E, RunsTheScriptOnTheNode) {
  if (geteuid() != 0) GTEST_SKIP() << "the node's private /etc needs a mount namespace (root)";
  ServerHome h;
  ASSERT_TRUE(h.server);
  ScratchDir node("zarn-node");
  // Writes a file below the node folder, creating parent folders, and returns its full path. The
  // temporary stream is closed at the end of its statement, so the text is on disk before the mode
  // is set.
  auto put = [&](const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(node.str(rel)).parent_path());
    std::ofstream(node.str(rel)) << text;
    chmod(node.str(rel).c_str(), mode);
    return node.str(rel);
  };
  // The installer only records its arguments in a file, which later shows both that it ran and
  // which version it was given.
  std::string installer = put("www/install.sh", "echo installer \"$@\" > " + node.str("installer-ran") + "\n");
  // This one is found through PATH and executed directly, so it needs the executable bit.
  put("bin/zarn-client", "#!/bin/sh\necho \"$@\" > " + node.str("client-ran") + "\n", 0755);
  // An overlay mount needs its upper and work folders to exist already and to be on the same
  // filesystem, so both sit in the node folder.
  fs::create_directories(node.str("etc-up"));
  fs::create_directories(node.str("etc-work"));
  auto ca = TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  auto tls = ca->Issue({"127.0.0.1"});
  ASSERT_TRUE(tls) << tls.error().message();
  std::string caFile = put("ca.pem", ca->CertPEM()), certFile = put("tls.crt", tls->certPEM),
              keyFile = put("tls.key", tls->keyPEM, 0600);

  int webPort = SSHServer::FreePort();
  pid_t web = fork();
  if (web == 0) {
    // With -WWW openssl serves files relative to its working directory, so a request for
    // /install.sh finds www/install.sh.
    if (chdir(node.str("www").c_str()) != 0) _exit(127);
    freopen("/dev/null", "w", stdout);
    std::string accept = "127.0.0.1:" + std::to_string(webPort);
    execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", certFile.c_str(),
           "-key", keyFile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  SSHServer sshd(1, "SetEnv PATH=" + node.str("bin") + ":/usr/bin:/bin CURL_CA_BUNDLE=" + caFile + "\n",
                 "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + node.str("etc-up") +
                     ",workdir=" + node.str("etc-work") + " /etc");
  ASSERT_TRUE(sshd.ready()) << sshd.log();
  // The web server starts in another process, so this waits until its port accepts a connection.
  // Without it the first download could arrive too early.
  for (int i = 0; i < 100 && !platform::net::DialTCP("127.0.0.1", webPort, std::chrono::seconds(1)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::create_directories(h.dir / ".ssh");
  std::ofstream(h.dir / ".ssh" / "known_hosts") << sshd.knownHostsLine(1);
  auto sum = platform::process::Run({"sha256sum", installer}, {});
  ASSERT_TRUE(sum && sum->exitCode == 0);
  // sha256sum prints the digest, 64 hexadecimal digits, ahead of the file name.
  std::string digest = sum->out.substr(0, 64);

  // Only the node name and the expected digest vary between the two runs, so a different outcome
  // comes from the digest.
  auto bootstrap = [&](const std::string& name, const std::string& sha) {
    return h.run({"node", "bootstrap", "127.0.0.1", "--ssh-user", sshd.user, "--ssh-port", std::to_string(sshd.port),
                  "--ssh-identity-file", sshd.userKey(), "--ssh-agent=false", "--node-name", name, "--sudo=false",
                  "--bootstrap-url", "https://127.0.0.1:" + std::to_string(webPort) + "/install.sh",
                  "--bootstrap-version", "1.2", "--run-list", "base", "--bootstrap-sha256", sha});
  };
  auto r = bootstrap("n1", digest);
  EXPECT_EQ(r.out, "Bootstrapped node \"n1\" on 127.0.0.1\n") << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(node.str("installer-ran")), "installer -v 1.2\n");
  EXPECT_EQ(readFile(node.str("client-ran")), "-j /etc/zarn/first-boot.json\n");
  // This is the overlay's upper folder, where files the session wrote to /etc/zarn can be read
  // from outside its mount.
  std::string etc = node.str("etc-up/zarn/");
  EXPECT_EQ(readFile(etc + "first-boot.json"), "{\n  \"hulo_environment\": \"_default\",\n  \"run_list\": [\n    \"base\"\n  ]\n}\n");
  EXPECT_EQ(readFile(etc + "client.rb"), "hulo_server_url '" + h.server->ServerURL("acme") +
                                             "'\nnode_name 'n1'\nclient_key '/etc/zarn/client.pem'\n\n");
  // A PEM header shows that the generated key reached the node and not the placeholder used for
  // the first check of the script.
  EXPECT_EQ(readFile(etc + "client.pem").rfind("-----BEGIN", 0), 0u);
  EXPECT_EQ(mode(etc + "client.pem"), 0600u);
  // The script is built twice in one run, but the client must be registered once.
  EXPECT_EQ(h.count("POST", "/organizations/acme/clients"), 1);
  EXPECT_EQ(h.run({"client", "list"}).out.find("n1") != std::string::npos, true);

  // A changed installer is caught before it runs; the client made for it is named.
  fs::remove(node.str("installer-ran"));
  r = bootstrap("n2", std::string(64, '0'));
  EXPECT_EQ(r.exitCode, 1);
  // The text between this beginning and the ending checked next depends on what the node reported,
  // so it isn't compared.
  EXPECT_EQ(r.err.rfind("Error: bootstrap failed on 127.0.0.1: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; client \"n2\" was created and may need cleanup before retry\n"), std::string::npos) << r.err;
  // The record of the first run was deleted before this one, so a file here could only come from
  // the rejected installer.
  EXPECT_FALSE(fs::exists(node.str("installer-ran")));

  kill(web, SIGTERM);
  waitpid(web, nullptr, 0);
}

// A password, against a server whose sessions see a private /etc with the user's password set.
TEST(RemotePasswordE2E, PasswordAuthenticates) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a password in a private /etc needs a mount namespace (root)";
  ServerHome h;
  ASSERT_TRUE(h.server);
  ScratchDir etc("zarn-etc");
  fs::create_directories(etc.str("up"));
  fs::create_directories(etc.str("work"));
  // chpasswd is joined to the mount with &&, so the password is changed only once the private /etc
  // is in place. If the mount fails, the machine's real password file is not touched.
  SSHServer sshd(1, "PasswordAuthentication yes\n",
                 "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc.str("up") + ",workdir=" + etc.str("work") +
                     " /etc && echo \"$(id -un):test pass\" | chpasswd");
  ASSERT_TRUE(sshd.ready()) << sshd.log();
  fs::create_directories(h.dir / ".ssh");
  std::ofstream(h.dir / ".ssh" / "known_hosts") << sshd.knownHostsLine(1);
  // The agent is off and no identity file is given, which leaves the password as the sole method.
  // The space in the right password also shows that it is passed on whole.
  auto ssh = [&](const std::string& password) {
    return h.run({"node", "ssh", "127.0.0.1", "echo pw", "--skip-search", "--ssh-user", sshd.user, "--ssh-port",
                  std::to_string(sshd.port), "--ssh-agent=false", "--ssh-password", password});
  };
  auto r = ssh("test pass");
  EXPECT_EQ(r.out, "127.0.0.1\tpw\n") << r.err << sshd.log();
  r = ssh("wrong");
  // The list of attempted methods names password alone, confirming that the first login didn't
  // succeed some other way.
  EXPECT_EQ(r.out, "127.0.0.1\tssh handshake: unable to authenticate, attempted methods [password]\n");
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace zarn::testing::e2e
