// node ssh and node bootstrap: commands on hosts over SSH.
#include <fmt/format.h>

#include <algorithm>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "apps/zarn/cmd/node.h"
#include "cli/components/components.h"
#include "cli/remote/remote.h"
#include "platform/errors/text.h"
#include "zarn-api/attributes.h"
#include "zarn-api/key.h"

namespace zarn::cmd {

using platform::errors::Quote;
namespace remote = cli::remote;

// Builds the node ssh and node bootstrap commands, which run a shell command on many hosts or set
// up one new node over SSH. Both share the SSH flags, the prompts for missing values and the
// runner held here; it is returned by reference, so assigning to it changes the runner for later
// runs of either command. node ssh turns its query into targets, from a server search or a literal
// host list, runs them together, prints the results and then derives its exit status. node
// bootstrap checks its flags, builds a script, registers a client on the server and sends the
// script to the target.
std::shared_ptr<remote::Runner>& remoteRunner() {
  static std::shared_ptr<remote::Runner> r = std::make_shared<remote::NativeRunner>();
  return r;
}

namespace {

// Both commands register these flags and sshOptions reads them back by name, so a renamed flag has
// to change in both places. --ssh-user is the exception: the run callbacks read it, because they
// may still prompt for it.
void addSSHFlags(Command& c) {
  auto& f = c.Flags();
  f.String("ssh-user", 0, "", "SSH user");
  f.String("ssh-password", 0, "", "SSH password");
  f.String("ssh-identity-file", 0, "", "SSH identity file");
  f.String("ssh-agent-socket", 0, "", "SSH agent socket path");
  f.Int("ssh-port", 0, 22, "SSH port");
  f.Duration("ssh-timeout", 0, std::chrono::seconds(30), "SSH connection timeout");
  f.Bool("ssh-agent", 0, true, "use SSH agent authentication");
  f.Bool("host-key-verify", 0, true, "verify SSH host keys using known_hosts");
  f.Bool("no-host-key-verify", 0, false, "disable SSH host key verification");
}

// The user comes in as an argument because it may have been typed at a prompt, in which case the
// flag is still empty.
remote::SSHOptions sshOptions(Command& cmd, const std::string& user) {
  remote::SSHOptions o;
  o.User = user;
  o.Password = cmd.GetString("ssh-password");
  o.IdentityFile = cmd.GetString("ssh-identity-file");
  o.AgentSocket = cmd.GetString("ssh-agent-socket");
  o.Port = static_cast<int>(cmd.GetInt("ssh-port"));
  o.Timeout = cmd.GetDuration("ssh-timeout");
  o.UseAgent = cmd.GetBool("ssh-agent");
  // Either flag can switch verification off and neither overrides the other:
  // --host-key-verify=false is enough, and so is --no-host-key-verify next to an explicit
  // --host-key-verify.
  o.VerifyHost = cmd.GetBool("host-key-verify") && !cmd.GetBool("no-host-key-verify");
  return o;
}

// A string of nothing but whitespace has to return early, since there is no first character to
// start the substring from. For " a b " the first and last kept positions are 1 and 3, giving a
// length of 3 and the text "a b".
std::string trimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ask fills an empty value from standard input; the end of input leaves it empty.
Status ask(Command& cmd, std::string& value, std::string_view label, std::string_view def = "") {
  // A value already given by flag or argument is kept untouched and causes no prompt, so a fully
  // specified command runs unattended.
  if (!value.empty()) return {};
  auto got = cli::components::PromptWithDefault(cmd.In(), cmd.Out(), label, def);
  // Trimming makes an answer of spaces count as empty. The returned status is success even when
  // nothing was read, so callers must test the value themselves.
  if (got) value = trimSpace(*got);
  return {};
}

}  // namespace

// A query with a colon is taken as full search syntax and passed through. A bare word becomes a
// prefix search over four fields: web gives tags:web* OR roles:web* OR fqdn:web* OR
// addresses:web*.
std::string expandNodeSSHQuery(const std::string& q) {
  if (q.find(':') != std::string::npos) return q;
  return "tags:" + q + "* OR roles:" + q + "* OR fqdn:" + q + "* OR addresses:" + q + "*";
}

Result<std::string> nodeSSHHost(const api::Node& node, const std::string& attribute) {
  // "name" is answered from the node itself before attributes are looked up, so an attribute with
  // that same name can't be selected here.
  if (attribute == "name") return node.Name;
  auto v = node.Attribute(attribute);
  if (!v) {
    return Failf(
        "node {} has no {} attribute to connect to. Pick another with --attribute, or pass --attribute name to use "
        "the node name",
        Quote(node.Name), Quote(attribute));
  }
  // The string is returned as it is, even when empty; nodeSSHTargets drops empty hosts.
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) {
    if (auto t = api::ScalarText(*v)) return *t;
  }
  std::string hint;
  // An object gets a hint built from its keys, sorted and cut to three so the message stays short
  // and stable. With attribute cloud and keys d, b, a, c it suggests --attribute cloud.a or
  // cloud.b or cloud.c. Arrays, nulls and empty objects get the message without a hint.
  if (v->is_object() && !v->empty()) {
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    if (keys.size() > 3) keys.resize(3);
    hint = "; it holds an object, so name a key inside it, such as --attribute ";
    for (size_t i = 0; i < keys.size(); i++) hint += (i ? " or " : "") + attribute + "." + keys[i];
  }
  return Failf("node {}'s {} attribute isn't a single value we can connect to{}", Quote(node.Name), Quote(attribute),
               hint);
}

namespace {

// Hosts are kept in the order found and duplicates are not removed, so a host listed twice is
// contacted twice. The first error ends the whole lookup, which means no session opens unless
// every matched node could be resolved.
Result<std::vector<remote::Target>> nodeSSHTargets(Command& cmd, const std::string& query) {
  std::vector<remote::Target> targets;
  if (cmd.GetBool("skip-search")) {
    std::string word;
    // The added space ends the last word, so "web01 web02" yields both hosts without extra code
    // after the loop. Runs of whitespace yield no empty targets.
    for (char c : query + " ") {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!word.empty()) targets.push_back({word});
        word.clear();
      } else {
        word += c;
      }
    }
  } else {
    ZARN_TRY(client, resolveClient(cmd));
    std::string attribute = cmd.GetString("attribute");
    auto seq = client->Search.Nodes(api::Context::Background(), expandNodeSSHQuery(query));
    while (auto item = seq.Next()) {
      if (item->second) return Fail(item->second);
      ZARN_TRY(host, nodeSSHHost(item->first, attribute));
      if (!host.empty()) targets.push_back({host});
    }
  }
  // This also catches a host list of only whitespace and a search whose nodes all had empty hosts.
  if (targets.empty()) return Failf("node ssh found no hosts for query {}", Quote(query));
  return targets;
}

std::string withoutTrailingBreaks(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Each output line is prefixed with its host and a tab, standard output first and then standard
// error, so the two streams are not interleaved as they were on the host. Everything is gathered
// in one string and written once.
Status printRemoteResults(Command& cmd, const std::vector<remote::CommandResult>& results) {
  std::string out;
  for (const auto& r : results) {
    for (const std::string* stream : {&r.Stdout, &r.Stderr}) {
      std::string text = withoutTrailingBreaks(*stream);
      size_t start = 0;
      // Blank lines inside the text are dropped: "a\n\nb" is cut at positions 0, 2 and 3 and
      // prints a and b. The check for empty text keeps a silent stream from entering the loop.
      while (start <= text.size() && !text.empty()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The text comes from a remote host, so control characters are escaped before they reach
        // the terminal. The line is split first, as escaping could otherwise change the line
        // breaks being searched for.
        if (!line.empty()) out += r.Host + "\t" + platform::errors::EscapeControls(line) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    // The error is shown just for a host that printed nothing. A command that wrote output and
    // then exited with 3 shows its output here, while its status is still counted by the caller.
    if (!r.Error.empty() && r.Stdout.empty() && r.Stderr.empty()) {
      out += r.Host + "\t" + platform::errors::EscapeControls(r.Error) + "\n";
    }
  }
  return cmd.Out().Write(out);
}

}  // namespace

std::unique_ptr<Command> newNodeSSHCmd() {
  auto c = std::make_unique<Command>("ssh [search-query] [command]", "Run an SSH command on nodes");
  c->args = platform::command::MaximumNArgs(2);
  c->example =
      "Run uptime on every node with the web role.\nzarn node ssh 'role:web' uptime --ssh-user ops\n"
      "Run a command on two hosts named directly.\nzarn node ssh 'web01 web02' 'df -h' --ssh-user ops --skip-search";
  addSSHFlags(*c);
  c->Flags().Bool("skip-search", 0, false,
                  "skip Zarn Server search and treat search query as a space-separated host list");
  c->Flags().String("attribute", 0, "fqdn", "node attribute used as the SSH host");
  c->Flags().Int("concurrency", 0, 10, "maximum concurrent SSH sessions");
  c->Flags().Bool("exit-on-error", 0, false, "stop launching new SSH sessions after the first failure");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The format is resolved before the prompts, so a bad value is reported before the user has
    // typed anything.
    ZARN_TRY(format, resolveFormat(cmd));
    std::string query = args.size() > 0 ? args[0] : "";
    std::string command = args.size() > 1 ? args[1] : "";
    std::string user = cmd.GetString("ssh-user");
    ZARN_CHECK(ask(cmd, query, "Search query or host list"));
    ZARN_CHECK(ask(cmd, command, "SSH command"));
    ZARN_CHECK(ask(cmd, user, "SSH user"));
    // ask leaves a value empty at the end of input, so this check is what stops an unattended run
    // with missing values.
    if (query.empty() || command.empty() || user.empty()) {
      return Failf("node ssh requires search query, command, and --ssh-user");
    }
    ZARN_TRY(targets, nodeSSHTargets(cmd, query));
    auto results = remote::RunMany(api::Context::Background(), *remoteRunner(), targets, command,
                                   sshOptions(cmd, user), static_cast<int>(cmd.GetInt("concurrency")),
                                   cmd.GetBool("exit-on-error"));
    // Results are written before failures are counted, so the output of hosts that worked is kept
    // even when the command ends in an error.
    if (format == cli::printer::Format::JSON) {
      platform::json::Value list = platform::json::Value::array();
      for (const auto& r : results) list.push_back(remote::ToJSON(r));
      ZARN_CHECK(cmd.Out().Write(platform::json::MarshalIndent(list) + "\n"));
    } else {
      ZARN_CHECK(printRemoteResults(cmd, results));
    }
    int failed = 0, skipped = 0;
    for (const auto& r : results) {
      // Skipped is tested first so that a host never attempted isn't counted as failed. Five hosts
      // whose second one fails, run one at a time with --exit-on-error, give 1 failed and 3
      // skipped.
      if (r.Skipped) skipped++;
      else if (r.ExitCode != 0) failed++;
    }
    if (failed == 0) return {};
    if (skipped) return Failf("node ssh failed on {} host(s); {} not attempted after --exit-on-error", failed, skipped);
    return Failf("node ssh failed on {} host(s)", failed);
  };
  return c;
}

std::unique_ptr<Command> newNodeBootstrapCmd() {
  auto c = std::make_unique<Command>("bootstrap [target]", "Bootstrap a node with Zarn Client over SSH");
  c->args = platform::command::MaximumNArgs(1);
  c->example =
      "Bootstrap a host with a run list.\nzarn node bootstrap 10.0.0.5 --ssh-user ubuntu --node-name web01 "
      "--run-list 'recipe[base],role[web]'\n"
      "Bootstrap a host into a policy.\nzarn node bootstrap web02.example.com --ssh-user ubuntu --policy-name app "
      "--policy-group prod";
  addSSHFlags(*c);
  auto& f = c->Flags();
  f.String("node-name", 0, "", "node name to configure on the Zarn Server (default target host)");
  f.String("run-list", 0, "", "comma-separated first run-list");
  f.String("environment", 0, "_default", "first run environment");
  f.String("policy-name", 0, "", "policyfile name for first run");
  f.String("policy-group", 0, "", "policy group for first run");
  f.Bool("sudo", 0, true, "run bootstrap commands through sudo");
  f.String("bootstrap-version", 0, "", "Zarn Client version to install");
  f.String("bootstrap-url", 0, remote::kDefaultInstallURL, "Zarn install script URL");
  f.Bool("allow-insecure-bootstrap-url", 0, false,
         "allow an install script URL that is not https (anyone on the path could run code as root on the node)");
  f.String("bootstrap-sha256", 0, "", "SHA-256 digest the downloaded install script must have before it runs");
  f.Bool("dry-run", 0, false, "print the bootstrap script without creating a client or connecting");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(format, resolveFormat(cmd));
    std::string target = args.empty() ? "" : args[0];
    std::string user = cmd.GetString("ssh-user");
    std::string nodeName = cmd.GetString("node-name");
    ZARN_CHECK(ask(cmd, target, "Target host"));
    ZARN_CHECK(ask(cmd, user, "SSH user"));
    ZARN_CHECK(ask(cmd, nodeName, "Node name", target));
    // The target is already the prompt's default; this covers the case where input ended and no
    // answer came back.
    if (nodeName.empty()) nodeName = target;
    if (target.empty() || user.empty() || nodeName.empty()) {
      return Failf("node bootstrap requires target, --ssh-user, and node name");
    }
    std::string policyName = cmd.GetString("policy-name"), policyGroup = cmd.GetString("policy-group");
    // Comparing the two emptiness tests is true exactly when one of the names is given without the
    // other.
    if (policyName.empty() != policyGroup.empty()) return Failf("--policy-name and --policy-group must be provided together");
    if (!policyName.empty()) {
      if (!cmd.GetString("run-list").empty()) return Failf("--run-list cannot be combined with policy bootstrap flags");
      // The flag has a default, so its value can't show whether the user set it. Changed can, and
      // so even an explicit --environment _default is refused with a policy.
      if (cmd.Changed("environment")) {
        return Failf(
            "--environment cannot be combined with policy bootstrap flags (use a run-list/environment or a "
            "Policyfile, not both)");
      }
    }
    // The profile is needed for a dry run too, because its server URL is written into the script.
    ZARN_TRY(profile, resolveProfile(cmd));
    ZARN_CHECK(profile.Validate());

    remote::BootstrapOptions o;
    o.NodeName = nodeName;
    o.ServerURL = api::FormatServerURL(profile.ServerURL, profile.Org);
    std::string runList = cmd.GetString("run-list");
    size_t start = 0;
    // Using <= lets the loop visit the empty piece after a trailing comma, which is then dropped:
    // "base, role[web] ," gives base and role[web]. An empty flag gives no items.
    while (start <= runList.size()) {
      size_t comma = runList.find(',', start);
      std::string item = trimSpace(runList.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!item.empty()) o.RunList.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    o.Environment = cmd.GetString("environment");
    o.PolicyName = policyName;
    o.PolicyGroup = policyGroup;
    o.Sudo = cmd.GetBool("sudo");
    o.InstallURL = cmd.GetString("bootstrap-url");
    o.Version = cmd.GetString("bootstrap-version");
    o.AllowInsecureInstallURL = cmd.GetBool("allow-insecure-bootstrap-url");
    o.InstallSHA256 = cmd.GetString("bootstrap-sha256");
    bool dryRun = cmd.GetBool("dry-run");
    // A placeholder fills the key so the complete script can be built and checked, or printed by a
    // dry run, before a real key exists.
    o.ClientKey = "DRY-RUN-CLIENT-KEY";
    // The script is checked before anything is created, so a refused URL leaves no client behind.
    ZARN_TRY(checked, remote::BootstrapCommand(o));
    if (dryRun) return cmd.Out().Write(checked + "\n");

    ZARN_TRY(client, resolveClient(cmd));
    // The key pair is made locally. The server is given the public half, and the private half goes
    // to the node inside the script.
    auto pair = api::GenerateKeyPair();
    if (!pair) return Failf("bootstrap: generate client key: {}", pair.error());
    api::APIClient created;
    created.Name = nodeName;
    created.PublicKey = pair->PublicKeyPEM;
    if (auto out = client->Clients.Create(api::Context::Background(), created); out.err) return Fail(out.err);
    o.ClientKey = pair->PrivateKeyPEM;
    // The script is built a second time because the checked one still holds the placeholder key.
    ZARN_TRY(script, remote::BootstrapCommand(o));
    auto r = remoteRunner()->Run(api::Context::Background(), remote::Target{target}, script, sshOptions(cmd, user));
    // By now the client exists on the server and is not removed here, so the message names it for
    // the user to clean up. The reason is the runner's error if there is one, then the remote
    // standard error.
    if (r.ExitCode != 0) {
      std::string why = !r.Error.empty() ? r.Error : !r.Stderr.empty() ? r.Stderr : "unknown error";
      return Failf("bootstrap failed on {}: {}; client {} was created and may need cleanup before retry", target, why,
                   Quote(nodeName));
    }
    if (format == cli::printer::Format::JSON) return cmd.Out().Write(platform::json::MarshalIndent(remote::ToJSON(r)) + "\n");
    return cmd.Out().Write(fmt::format("Bootstrapped node {} on {}\n", Quote(nodeName), target));
  };
  return c;
}

}  // namespace zarn::cmd
