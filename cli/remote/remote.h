// Remote access over SSH: one command on many hosts, and the script that turns a fresh host
// into a managed node.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"

namespace zarn::cli::remote {

using Context = api::Context;

struct SSHOptions {
  std::string User;
  std::string Password;
  std::string IdentityFile;
  std::string AgentSocket;
  int Port = 22;
  std::chrono::nanoseconds Timeout{};
  bool UseAgent = true;
  bool VerifyHost = true;
};

struct Target {
  std::string Host;
};

struct CommandResult {
  std::string Host;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;  // 255 when the command could not be run or ended without a status
  std::string Error;
  bool Skipped = false;  // never attempted
};

platform::json::Value ToJSON(const CommandResult& r);

class Runner {
 public:
  virtual ~Runner() = default;
  virtual CommandResult Run(const Context& ctx, const Target& target, const std::string& command,
                            const SSHOptions& opts) const = 0;
};

// NativeRunner speaks SSH itself. Home and environment are read when a run starts.
class NativeRunner : public Runner {
 public:
  CommandResult Run(const Context& ctx, const Target& target, const std::string& command,
                    const SSHOptions& opts) const override;
};

// RunMany runs command on every target with at most `concurrency` sessions at once; results
// come back in target order. With exitOnError, the first non-zero exit stops new sessions:
// the hosts not yet started come back Skipped.
std::vector<CommandResult> RunMany(const Context& ctx, const Runner& runner, const std::vector<Target>& targets,
                                   const std::string& command, const SSHOptions& opts, int concurrency,
                                   bool exitOnError);

// HostPort joins a host and port for dialling, with an IPv6 address in brackets.
std::string HostPort(const std::string& host, int port);

// IdentityAgent is the IdentityAgent setting for host as an OpenSSH client resolves it from
// the given configuration files (the user's first, then the system's): the first value found
// in a block that applies. "" when none sets it. Missing files are skipped.
Result<std::string> IdentityAgent(const std::string& host, const std::string& user, const std::string& home,
                                  const std::vector<std::string>& files);

// The agent sockets to try, in order, without duplicates or empties.
std::vector<std::string> AgentCandidates(const std::string& flagOrConfig, const std::string& envSocket,
                                         const std::string& home);

// ExpandHome turns a leading "~" or "~/" into the home directory.
std::string ExpandHome(const std::string& path, const std::string& home);

// ---- bootstrap ----

extern const char* const kDefaultInstallURL;

struct BootstrapOptions {
  std::string NodeName;
  std::string ServerURL;
  std::string ClientKey;
  std::vector<std::string> RunList;
  std::string Environment;
  std::string PolicyName;
  std::string PolicyGroup;
  bool Sudo = true;
  std::string InstallURL;  // "" means kDefaultInstallURL
  std::string Version;
  // The installer runs as root on the node: it is fetched over https unless this is set,
  // and checked against InstallSHA256 (hex) when that is given.
  bool AllowInsecureInstallURL = false;
  std::string InstallSHA256;
};

// BootstrapCommand is the shell script run on the new node.
Result<std::string> BootstrapCommand(const BootstrapOptions& o);

// ShellQuote wraps s in single quotes for a POSIX shell.
std::string ShellQuote(const std::string& s);

}  // namespace zarn::cli::remote
