// The zarn program's command tree: entry, root command, output helpers shared by the
// command families.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/printer/printer.h"
#include "platform/command/command.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace zarn::cmd {

using platform::command::Command;
using platform::errors::Error;

// A command that ran first-run setup instead of its own work ends with status 0.
extern const Error errFirstRunSetup;
// The command printed its own message already: status 1 without a second one.
extern const Error errAlreadyReported;

// Execute runs the whole program for argv (argv[0] included); the error decides the exit status.
Status Execute(const std::vector<std::string>& argv);
std::unique_ptr<Command> newRootCmd();
std::string programNameFromArgv(const std::string& argv0);
void rewriteCommandText(Command& cmd, const std::string& name);

// resolveFormat reads and checks --format.
Result<cli::printer::Format> resolveFormat(Command& cmd);
// newPrinter is the printer on the command's output with the resolved format.
Result<cli::printer::Printer> newPrinter(Command& cmd);

// boldEnabled decides bold headings, useColor coloured marks.
bool boldEnabled(const platform::io::Writer& w);
bool useColor(const platform::io::Writer& w);
std::string bold(const platform::io::Writer& w, const std::string& text);

struct versionInfo {
  std::string version, commit, buildDate, toolchain, platform;
  std::string String() const;
};
versionInfo currentVersion();
Status writeWelcomeBanner(platform::io::Writer& w);

// First-run setup: (configured, declined, error).
struct FirstRunOutcome {
  bool configured = false;
  bool declined = false;
  Error err;
};
FirstRunOutcome offerFirstRun(Command& cmd, const std::string& path);
// maybeFirstRun (helpers.h) turns the outcome into the error a command ends with.

// Explain turns an error into plain words before it is printed.
Error explainError(const Error& err);

// Command families.
std::unique_ptr<Command> newVersionCmd();
std::unique_ptr<Command> newConfigCmd();
std::unique_ptr<Command> newCookbookCmd();
std::unique_ptr<Command> newNodeCmd();
std::unique_ptr<Command> newClientCmd();
std::unique_ptr<Command> newUserCmd();
std::unique_ptr<Command> newGroupCmd();
std::unique_ptr<Command> newOrgCmd();
std::unique_ptr<Command> newRoleCmd();
std::unique_ptr<Command> newEnvironmentCmd();
std::unique_ptr<Command> newSearchCmd();
std::unique_ptr<Command> newDatabagCmd();
std::unique_ptr<Command> newPolicyCmd();
std::unique_ptr<Command> newPolicyGroupCmd();
std::unique_ptr<Command> newVendryCmd();
std::unique_ptr<Command> newExploreCmd();

}  // namespace zarn::cmd
