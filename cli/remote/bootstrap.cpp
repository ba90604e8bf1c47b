// The bootstrap script: install the client, write its key, configuration and first-run
// attributes, and start the first run.
#include <algorithm>

#include "cli/remote/remote.h"
#include "cli/rubylit/rubylit.h"
#include "platform/errors/text.h"

#ifndef ZARN_INSTALL_SCRIPT_URL
#define ZARN_INSTALL_SCRIPT_URL "https://packages.zarn.io/install.sh"
#endif

namespace zarn::cli::remote {

using platform::errors::Quote;
namespace json = platform::json;

const char* const kDefaultInstallURL = ZARN_INSTALL_SCRIPT_URL;

// Inside single quotes the shell expands nothing. An inner single quote closes the string, is
// added in double quotes and opens it again, so it's becomes 'it'"'"'s'. An empty string becomes
// '', which still counts as one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

namespace {

constexpr const char* kEOF = "ZARN_EOF";

// Builds a heredoc piped into tee. The quoted delimiter keeps the shell from expanding $ or
// backticks in the content. tee runs under sudo because a plain redirection would be opened by the
// calling user's shell, and its own output is dropped so that the key is not echoed. A newline is
// added after the content to put the delimiter on a line of its own.
Result<std::string> writeFileCommand(const std::string& sudo, const std::string& path, const std::string& content) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A delimiter line with a CRLF ending is refused too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kEOF) {
      return Failf("refusing to write {}: its content contains a {} line, which would end the heredoc early", path,
                   kEOF);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return "cat <<'" + std::string(kEOF) + "' | " + sudo + "tee " + ShellQuote(path) + " >/dev/null\n" + content + "\n" +
         kEOF;
}

// A policy name or group replaces the environment: with either one set, hulo_environment is left
// out. Empty fields are not written at all.
std::string firstBootJSON(const BootstrapOptions& o, const std::string& environment) {
  json::Value v = json::Value::object();
  bool policy = !o.PolicyName.empty() || !o.PolicyGroup.empty();
  // keys in sorted order
  if (!policy) v["hulo_environment"] = environment;
  if (!o.PolicyGroup.empty()) v["policy_group"] = o.PolicyGroup;
  if (!o.PolicyName.empty()) v["policy_name"] = o.PolicyName;
  if (!o.RunList.empty()) v["run_list"] = o.RunList;
  return json::MarshalIndent(v);
}

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Checks the options and returns the script as text; nothing runs here. Every refusal comes before
// the first script line is put together, so a caller gets a whole script or an error.
Result<std::string> BootstrapCommand(const BootstrapOptions& o) {
  if (o.NodeName.empty()) return Failf("node name is required");
  if (o.ServerURL.empty()) return Failf("server URL is required");
  if (o.ClientKey.empty()) return Failf("client key is required");
  // Both values are written into client.rb, where each setting takes one line.
  for (auto [what, value] : {std::pair{"node name", &o.NodeName}, {"server URL", &o.ServerURL}}) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return Failf("refusing a {} containing a newline: {}", what, Quote(*value));
    }
  }
  std::string url = o.InstallURL.empty() ? kDefaultInstallURL : o.InstallURL;
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" && !o.AllowInsecureInstallURL) {
    return Failf(
        "refusing install script URL {}: the installer runs as root on the node, so it must come over https (pass "
        "--allow-insecure-bootstrap-url to use it anyway)",
        Quote(url));
  }
  if (!o.InstallSHA256.empty() && !isHex64(o.InstallSHA256)) {
    return Failf("--bootstrap-sha256 must be 64 hexadecimal digits, not {}", Quote(o.InstallSHA256));
  }
  std::string environment = o.Environment.empty() ? "_default" : o.Environment;
  std::string sudo = o.Sudo ? "sudo " : "";

  std::string clientRB = "hulo_server_url " + rubylit::Quote(o.ServerURL) + "\nnode_name " +
                         rubylit::Quote(o.NodeName) + "\nclient_key " + rubylit::Quote("/etc/zarn/client.pem") + "\n";
  ZARN_TRY(writeKey, writeFileCommand(sudo, "/etc/zarn/client.pem", o.ClientKey));
  ZARN_TRY(writeRB, writeFileCommand(sudo, "/etc/zarn/client.rb", clientRB));
  ZARN_TRY(writeBoot, writeFileCommand(sudo, "/etc/zarn/first-boot.json", firstBootJSON(o, environment)));

  // set -e comes first so that a failed download ends the script, and the trap removes the
  // temporary file on every exit. The installer goes to a file and not straight into bash, so its
  // digest can be checked before it runs.
  std::vector<std::string> lines = {
      "set -e",
      "ZARN_INSTALLER=\"$(mktemp)\"",
      "trap 'rm -f \"$ZARN_INSTALLER\"' EXIT",
      "curl -fsSL " + ShellQuote(url) + " -o \"$ZARN_INSTALLER\"",
  };
  if (!o.InstallSHA256.empty()) {
    // Stops the script (set -e) before a changed installer runs.
    std::string hex = o.InstallSHA256;
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    // sha256sum -c reads lines of digest, two spaces and file name; the final - makes it read them
    // from the pipe.
    lines.push_back("printf '%s  %s\\n' " + ShellQuote(hex) + " \"$ZARN_INSTALLER\" | sha256sum -c --quiet -");
  }
  lines.push_back(sudo + "bash \"$ZARN_INSTALLER\"" + (o.Version.empty() ? "" : " -v " + ShellQuote(o.Version)));
  lines.push_back(sudo + "mkdir -p /etc/zarn");
  // The key file is created empty with mode 0600 before tee fills it. tee keeps the mode of an
  // existing file, so the key is not readable by others even for a moment.
  lines.push_back(sudo + "install -m 0600 /dev/null /etc/zarn/client.pem");
  lines.push_back(writeKey);
  lines.push_back(sudo + "chmod 0600 /etc/zarn/client.pem");
  lines.push_back(writeRB);
  lines.push_back(writeBoot);
  // Comes last because it needs the files written above; its exit status becomes the script's.
  lines.push_back(sudo + "zarn-client -j /etc/zarn/first-boot.json");
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace zarn::cli::remote
