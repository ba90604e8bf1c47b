/*
 * Builds the command tree, runs it and turns a failure into at most one "Error:" line. Execute
 * derives the program's name from argv[0], records it, builds the tree, rewrites the help text if
 * the name isn't zarn, and then runs the remaining arguments. A pre-run hook on the root checks
 * --format before a command's own code starts, and commands get their printer from the same check.
 * A bare call may offer first-run setup before falling back to help. Two sentinel errors let
 * commands end the run without an error line.
 */
#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "cli/client/client.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"
#include "platform/term/term.h"

namespace zarn::cmd {

using platform::errors::Is;
using platform::errors::Quote;

// Execute turns this one into success, while errAlreadyReported stays a failure and merely
// suppresses the message. Both are recognised with Is.
const Error errFirstRunSetup = platform::errors::New("zarn: first-run setup completed");
const Error errAlreadyReported = platform::errors::New("zarn: already reported");

// Cuts at the last slash or backslash, then drops an .exe ending in any letter case:
// "C:\Tools\ZARN.EXE" gives "ZARN". Other endings stay, so "my.tool" is kept whole.
std::string programNameFromArgv(const std::string& argv0) {
  std::string base = argv0;
  auto sep = base.find_last_of("/\\");
  if (sep != std::string::npos) base = base.substr(sep + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = base.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".exe") base = base.substr(0, dot);
  }
  // The name ends up in help text, so anything with spaces, a leading symbol or no characters at
  // all falls back to zarn.
  static const std::regex valid("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  if (!std::regex_match(base, valid)) return "zarn";
  return base;
}

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. For a program called my-zarn the replacement
  // itself contains "zarn ", and restarting at p would never finish.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

// The trailing space is part of the match, so "zarn node" changes while "zarnish", "zarn." and
// "Zarn help" stay. Recursion carries the change to every subcommand.
void rewriteCommandText(Command& cmd, const std::string& name) {
  const std::string to = name + " ";
  replaceAll(cmd.shortText, "zarn ", to);
  replaceAll(cmd.longText, "zarn ", to);
  replaceAll(cmd.example, "zarn ", to);
  for (auto& child : cmd.Commands()) rewriteCommandText(*child, name);
}

Result<cli::printer::Format> resolveFormat(Command& cmd) {
  std::string value = cmd.GetString("format");
  auto f = cli::printer::ParseFormat(value);
  if (!f) {
    return Failf("we don't know the output format {}. Use --format human or --format json.", Quote(value));
  }
  return *f;
}

Result<cli::printer::Printer> newPrinter(Command& cmd) {
  ZARN_TRY(f, resolveFormat(cmd));
  return cli::printer::New(cmd.Out(), f);
}

bool boldEnabled(const platform::io::Writer& w) {
  if (platform::term::NoColor()) return false;
  // A writer with a negative descriptor has no terminal to ask about, so it gets plain text.
  if (w.Fd() < 0) return false;
  return platform::term::IsTerminal(w.Fd());
}

bool useColor(const platform::io::Writer& w) {
  if (platform::term::NoColor()) return false;
  if (w.Fd() < 0) return false;
  return platform::term::IsConsole(w.Fd());
}

std::string bold(const platform::io::Writer& w, const std::string& text) {
  return boldEnabled(w) ? "\33[1m" + text + "\33[0m" : text;
}

Error explainError(const Error& err) { return cli::client::Explain(err); }

namespace {

Status rootRunE(Command& cmd, const std::vector<std::string>&) {
  if (cmd.GetString("config").empty()) {
    auto path = cli::config::DefaultPath();
    // The empty Result merely fills the other branch. The condition below tests path first, so its
    // error is never read.
    auto st = path ? platform::fsutil::Stat(*path) : Result<platform::fsutil::FileInfo>();
    if (path && !st && Is(st.error(), platform::fsutil::ErrNotExist)) {
      FirstRunOutcome o = offerFirstRun(cmd, *path);
      // Setup's own failure is told plainly; help still follows.
      if (o.err) (void)cmd.Err().Write(o.err.message() + "\n");
      // Declining the offer ends the run successfully without help. Any other outcome falls
      // through to the help text.
      if (o.declined) return {};
    }
  }
  return cmd.PrintHelp();
}

}  // namespace

std::unique_ptr<Command> newRootCmd() {
  auto root = std::make_unique<Command>("zarn", "Zarn is a unified command-line tool for Zarn/Hulo Infra");
  root->args = platform::command::NoArgs();
  root->run = rootRunE;
  // Runs even for commands that ignore the format, so "--format xml version" fails instead of
  // passing unnoticed.
  root->persistentPreRun = [](Command& cmd, const std::vector<std::string>&) -> Status {
    auto f = resolveFormat(cmd);
    if (!f) return Fail(f.error());
    return {};
  };
  auto& pf = root->PersistentFlags();
  pf.String("config", 0, "", "path to the Zarn credentials file (default ~/.zarn/credentials)");
  pf.String("profile", 0, "", "credentials profile to use (default: $ZARN_PROFILE, then $HULO_PROFILE, then \"default\")");
  pf.String("format", 0, "human", "output format: human or json");

  // Top-level commands in this order: version, config, node, client, user, group, org, role,
  // environment, cookbook, databag, policy, policy-group, vendry, search, explore.
  root->AddCommand(newVersionCmd());
  root->AddCommand(newConfigCmd());
  root->AddCommand(newNodeCmd());
  root->AddCommand(newClientCmd());
  root->AddCommand(newUserCmd());
  root->AddCommand(newGroupCmd());
  root->AddCommand(newOrgCmd());
  root->AddCommand(newRoleCmd());
  root->AddCommand(newEnvironmentCmd());
  root->AddCommand(newDatabagCmd());
  root->AddCommand(newCookbookCmd());
  root->AddCommand(newPolicyCmd());
  root->AddCommand(newPolicyGroupCmd());
  root->AddCommand(newVendryCmd());
  root->AddCommand(newSearchCmd());
  root->AddCommand(newExploreCmd());

  // Runs before the tree is returned, so any command it adds also gets its text rewritten by
  // Execute.
  root->InitDefaultCommands();
  return root;
}

Status Execute(const std::vector<std::string>& argv) {
  std::string name = programNameFromArgv(argv.empty() ? std::string() : argv[0]);
  cli::progname::Set(name);
  auto root = newRootCmd();
  if (name != "zarn") {
    root->use = name;
    rewriteCommandText(*root, name);
  }
  // With no arguments, or an empty argv, both iterators are the end and the list is empty.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  Status st = root->Execute(args);
  if (!st) {
    if (Is(st.error(), errFirstRunSetup)) return {};
    if (!Is(st.error(), errAlreadyReported)) {
      Error shown = explainError(st.error());
      // Messages carry text from the server and from Ruby; none of it may drive the terminal.
      (void)root->Err().Write("Error: " + platform::errors::EscapeControls(shown.message()) + "\n");
    }
  }
  // An already reported error still comes back as a failure, so the caller can exit accordingly.
  return st;
}

}  // namespace zarn::cmd
