// The command table: most commands hand the user's arguments, untouched, to another program
// of the installation and end with its status.
#include <fmt/format.h>

#include <cstdlib>

#include "apps/zarn-wrapper/cmd/cmd.h"
#include "platform/io/io.h"
#include "platform/process/process.h"

namespace zarn::wrapper::cmd {

using platform::command::Command;

namespace {

// Builds the command tree, runs it on the user's arguments and turns the outcome into an exit
// status. Run first stores the raw arguments and the installation in file-level variables, because
// the handlers read them from there and not from their parameters. A command made by leaf forwards
// those raw arguments through passThrough to runTarget, which starts the other program. A child's
// non-zero status travels back in lastChild beside a failed Status, and Run combines the two. The
// env, version and push commands have handlers of their own, and the community-site group is
// attached from newVendryCmd.
const char* kDocs = "https://docs.zarn.io";
const char* kWebsite = "https://zarn.io";

// A child that ended with a status the wrapper must end with too.
struct childExit {
  int code;
};
// Holds a value only when a failure needs a particular exit status; while it is empty, a failed
// command ends with 1. There is one copy per thread, so a handler has to set it on the thread that
// called Run.
thread_local std::optional<childExit> lastChild;

// The complete argument list given to Run, with the subcommand word at index 0 for a plain call.
// Both passThrough and push depend on it being filled before the tree executes.
std::vector<std::string> rawArgs;
// Borrowed from the caller of Run and possibly null, so it must stay alive while a command
// executes, and handlers test it before use.
const platformlib::Installation* installation = nullptr;

// Resolves the program on the search path, runs it and waits for its status. If the lookup or the
// start fails, lastChild is left alone and the wrapper ends with 1.
Status runTarget(const std::string& target, const std::vector<std::string>& args) {
  auto path = platform::process::LookPath(target);
  if (!path) return Fail(path.error());  // not found: status 1, nothing printed
  std::vector<std::string> argv = {*path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto code = platform::process::RunInherited(argv);
  if (!code) return Fail(code.error());
  // A non-zero status is reported twice on purpose: the failed Status stops the caller, and
  // lastChild keeps the number for Run. A child that ends with 3 therefore makes the wrapper end
  // with 3.
  if (*code != 0) {
    lastChild = childExit{*code};
    return Failf("{} exited with status {}", target, *code);
  }
  return {};
}

// passThrough: the wrapper's own arguments, the subcommand word first.
Status passThrough(const std::string& target) { return runTarget(target, rawArgs); }

// Makes a command that forwards to target. The handler ignores the arguments it is given and sends
// rawArgs instead, so the target sees the line as the user typed it, subcommand word included.
std::unique_ptr<Command> leaf(const std::string& use, const std::string& shortText, const std::string& target,
                              const std::string& longText = "") {
  auto c = std::make_unique<Command>(use, shortText);
  c->longText = longText;
  // With parsing off and any arguments accepted, an option known only to the target is not
  // rejected here.
  c->disableFlagParsing = true;
  c->args = platform::command::ArbitraryArgs();
  // The target name is captured by copy, since the reference parameter is gone by the time the
  // command runs.
  c->run = [target](Command&, const std::vector<std::string>&) { return passThrough(target); };
  return c;
}

// Used by both capture and report. The letters C, n, k, s, p and o are taken on whichever command
// this is called for, so flags added beside them need other letters.
void connectionFlags(Command& c) {
  auto& f = c.PersistentFlags();
  f.String("credentials", 'C', "", "credentials file (default $HOME/.zarn/credentials)");
  f.String("client-name", 'n', "", "Zarn Server API client name");
  f.String("client-key", 'k', "", "Zarn Server API client key");
  f.String("hulo-server-url", 's', "", "Zarn Server URL");
  f.String("profile", 'p', "default", "profile to use from credentials file");
  f.Bool("ssl-no-verify", 'o', false, "Do not verify SSL when connecting to Zarn Server (default: verify)");
}

std::string docs(const std::string& text) { return text + "\n\nSee " + std::string(kDocs) + " for more."; }

// Without the rollout variable this acts like an ordinary leaf. With it, the settings are checked
// first, then the push runs, then the collector reports the new rollout. The command ends with the
// collector's status in that case, so it can fail after the push itself succeeded.
Status push(Command&, const std::vector<std::string>&) {
  // Folds an unset variable and an empty one into the same empty string, so the checks below need
  // only one test.
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  // Any non-empty value turns reporting on, including 0 or false.
  if (env("HULO_AC_ROLLOUT_ENABLED").empty()) return passThrough("zarn-cli");
  // All four are checked before the push starts, so an incomplete setup stops the command before
  // zarn-cli has changed anything. The first one found empty is named and the rest are not looked
  // at. Only the server URL and user go onto the collector's command line.
  for (const char* v : {"HULO_AC_SERVER_URL", "HULO_AC_SERVER_USER", "HULO_AC_CORVANE_URL", "HULO_AC_CORVANE_TOKEN"}) {
    if (env(v).empty()) {
      (void)platform::io::Stderr().Write(fmt::format("ERROR: {} environment variable must be set for rollout reporting\n", v));
      // No status is recorded in lastChild here, so the wrapper ends with 1.
      return Failf("Policy roll-out is enabled but required variables are not set");
    }
  }
  // Returns at once when the push fails, with the child's status already in lastChild, so a
  // rollout is reported only after a push that ended with 0.
  ZARN_CHECK(passThrough("zarn-cli"));
  // The arguments after `push`: the policy group, then the Policyfile (its default when absent).
  std::string group = rawArgs.size() > 1 ? rawArgs[1] : "";
  // For `zarn push prod`, rawArgs is {push, prod}: the group is prod and the file falls back to
  // Policyfile.rb. With `zarn push prod web.rb` the file is web.rb.
  std::string policyfile = rawArgs.size() > 2 ? rawArgs[2] : "Policyfile.rb";
  return runTarget("zarn-corvane-collect", {"report-new-rollout", "-g", group, "-l", policyfile, "-s",
                                            env("HULO_AC_SERVER_URL"), "-u", env("HULO_AC_SERVER_USER")});
}

// Builds a fresh tree for each Run. AddCommand takes ownership, so a command that needs flags or a
// different handler is kept in a local variable until it is complete, and only then moved in.
std::unique_ptr<Command> newRoot() {
  auto root = std::make_unique<Command>("zarn", "zarn");
  root->longText = "The Zarn command line tool for managing your infrastructure from your workstation.\nDocs: " +
                   std::string(kDocs) + "\nWebsite: " + std::string(kWebsite);
  auto& g = root->PersistentFlags();
  g.String("config", 'c', "", "Read configuration from `CONFIG_FILE_PATH`");
  g.Bool("debug", 'd', false, "Enable debug output when available");
  g.Bool("version", 'v', false, "Show Zarn Workstation version information");

  auto capture = leaf("capture NODE-NAME", "Capture a node's state into a local zarn-repo", "zarn-analyze",
                      docs("Captures a node's state as a local zarn-repo that can then be used to converge locally."));
  // This leaf does not parse flags, so declaring them changes nothing in what zarn-analyze
  // receives; it still gets the raw arguments.
  capture->Flags().Bool("with-data-bags", 'D', false, "download all data bags as part of node capture");
  connectionFlags(*capture);
  root->AddCommand(std::move(capture));
  root->AddCommand(leaf("clean-policy-cookbooks", "Delete unused Policyfile cookbooks on the Zarn Server", "zarn-cli",
                        docs("Cookbooks are unused when no Policyfile revision on the Zarn Server refers to them. "
                             "This is most helpful after running `zarn clean-policy-revisions`.")));
  root->AddCommand(leaf("clean-policy-revisions", "Delete unused policy revisions on the Zarn Server", "zarn-cli",
                        docs("Deletes orphaned Policyfile revisions: those not associated with any policy group. "
                             "List them first with `zarn show-policy --orphans`.")));
  root->AddCommand(leaf("delete-policy POLICY_NAME", "Delete all revisions of POLICY_NAME policy on the Zarn Server",
                        "zarn-cli",
                        docs("Deletes all revisions of POLICY_NAME on the configured Zarn Server. The revisions are "
                             "backed up locally and can be restored with `zarn undelete`.")));
  root->AddCommand(leaf("delete-policy-group POLICY_GROUP", "Delete a policy group on Zarn Server", "zarn-cli",
                        docs("Deletes the policy group only; its revisions stay. The group's state is backed up "
                             "locally for `zarn undelete`.")));
  root->AddCommand(leaf("describe-cookbook COOKBOOK_PATH",
                        "Prints cookbook checksum information for the cookbook at COOKBOOK_PATH", "zarn-cli"));
  auto diff = leaf("diff [POLICYFILE] [--head | --git GIT_REF | POLICY_GROUP | POLICY_GROUP...POLICY_GROUP]",
                   "Generate an itemized diff of two policyfile lock documents", "zarn-cli",
                   docs("Compares two Policyfile lock documents.\n\n"
                        "  --git GIT_REF       the lock on disk against the one at a git reference, or two\n"
                        "                      references joined by `...`\n"
                        "  --head              shortcut for --git HEAD\n"
                        "  POLICY_GROUP        the lock on disk against a policy group's lock, or two groups\n"
                        "                      joined by `...`\n\n"
                        "Examples:\n  zarn diff --head\n  zarn diff prod\n  zarn diff staging...prod"));
  diff->Flags().String("git", 'g', "", "Compare local lock against `GIT_REF`, or between two git commits");
  diff->Flags().Bool("head", 0, false, "Compare local lock against last git commit");
  diff->Flags().Bool("pager", 0, false, "Enable/disable paged diff output (default: disabled)");
  root->AddCommand(std::move(diff));

  // Built by hand rather than with leaf because the plain form is answered by the wrapper itself.
  auto env = std::make_unique<Command>("env", "Prints environment variables used by Zarn Workstation");
  env->disableFlagParsing = true;
  env->args = platform::command::ArbitraryArgs();
  // There are three outcomes: no arguments prints the installation's report, a known global flag
  // in first place goes to zarn-cli, and anything else prints the help.
  env->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) {
      // A null installation is turned into an error result, so one branch below handles both that
      // and a report that could not be made.
      auto report = installation ? installation->EnvironmentReport() : Result<std::string>(Failf("no installation"));
      if (!report) {
        (void)cmd.Err().Write("ERROR: " + report.error().message() + "\n");
        // No child ran, but storing 4 here makes Run end with 4 instead of the general 1. The
        // failed Status returned next is needed as well, because Run ignores lastChild after a
        // success.
        lastChild = childExit{4};
        return Fail(report.error());
      }
      return cmd.Out().Write(*report);
    }
    // Only the first argument is compared, and it must match exactly. `zarn env --debug` is
    // forwarded as {env, --debug}, while `zarn env foo` prints the help.
    for (const char* f : {"--config", "--debug", "--version", "-c", "-d", "-v"}) {
      if (args[0] == f) return passThrough("zarn-cli");
    }
    return cmd.PrintHelp();
  };
  root->AddCommand(std::move(env));

  root->AddCommand(leaf("exec COMMAND", "Runs COMMAND in the context of Zarn Workstation", "zarn-cli"));
  auto exp = leaf("export [ POLICYFILE ] DESTINATION_DIRECTORY", "Export a policy lock as a Zarn Client code repository",
                  "zarn-cli",
                  docs("Creates a repository for the Zarn Client's local mode with the cookbooks of a "
                       "Policyfile.lock.json and a .zarn/config.rb that makes the client apply the policy; apply "
                       "it with the client's -z option."));
  exp->Flags().Bool("force", 'f', false,
                    "If the DESTINATION_DIRECTORY is not empty, remove its contents before exporting into it");
  exp->Flags().Bool("archive", 'a', false, "Export as a tarball archive rather than a directory");
  root->AddCommand(std::move(exp));
  root->AddCommand(leaf("gem [ARGS]", "Runs the 'gem' command in the context of Zarn Workstation's Ruby", "zarn-cli"));
  root->AddCommand(leaf("generate GENERATOR", "Generate a new repository, cookbook, or other component", "zarn-cli",
                        "Generators:\n"
                        "  cookbook        a single cookbook\n"
                        "  recipe          a new recipe\n"
                        "  attribute       an attributes file\n"
                        "  template        a file template\n"
                        "  file            a cookbook file\n"
                        "  helpers         a helpers library\n"
                        "  resource        a custom resource\n"
                        "  repo            a zarn-repo\n"
                        "  policyfile      a Policyfile for use with install and push\n"
                        "  generator       a copy of the generator cookbook to customise\n"
                        "  build-cookbook  a build cookbook for a delivery pipeline"));
  root->AddCommand(leaf("install [ POLICYFILE_PATH ]",
                        "Install cookbooks from a policyfile and generate a locked cookbook set", "zarn-cli",
                        docs("Evaluates a Policyfile, finds the cookbooks it needs and writes Policyfile.lock.json.")));
  auto p = leaf("push POLICY_GROUP [ POLICYFILE ]", "Push a local Policyfile lock to a policy group on the Zarn Server",
                "zarn-cli", docs("Uploads a Policyfile lock and its cookbooks to a policy group."));
  // Replaces the forwarding handler but keeps the leaf's other settings, so flag parsing stays off
  // and push reads its arguments from rawArgs.
  p->run = push;
  root->AddCommand(std::move(p));
  root->AddCommand(leaf("push-archive POLICY_GROUP ARCHIVE_FILE",
                        "Push a policy archive to a policy group on the Zarn Server", "zarn-cli",
                        docs("Uploads a policy archive made by `zarn export --archive` to a policy group.")));

  // A group with no handler of its own. Its connection and output flags are persistent, so they
  // are declared once here for the subcommands below.
  auto report = std::make_unique<Command>("report", "Generate reports from a Zarn Server");
  connectionFlags(*report);
  report->PersistentFlags().String("format", 'f', "txt", "output format: txt is human readable, csv is machine readable");
  report->PersistentFlags().String("node-filter", 'F', "", "Search filter to apply to nodes");
  report->PersistentFlags().Bool("anonymize", 'a', false, "replace cookbook and node names with hash values");
  // Turns flag parsing back on for a leaf and sets its argument rule, so flags are not counted as
  // positional arguments. The handler from leaf is kept: once the check passes, the target still
  // receives rawArgs, not the parsed values.
  auto parsed = [](std::unique_ptr<Command> c, platform::command::ArgsValidator v) {
    c->disableFlagParsing = false;
    c->args = std::move(v);
    return c;
  };
  auto cookbooks = parsed(leaf("cookbooks", "Generates a cookbook-oriented report", "zarn-analyze",
                               docs("A cookbook-oriented report with upgrade-compatibility errors and node usage, "
                                    "written to a file.")),
                          platform::command::ArbitraryArgs());
  cookbooks->Flags().Int("workers", 'w', 50, "maximum number of parallel workers at once");
  cookbooks->Flags().Bool("only-unused", 'u', false,
                          "generate a report with only cookbooks that are not included in any node's runlist");
  cookbooks->Flags().Bool("verify-upgrade", 'V', false, "verify the upgrade compatibility of every cookbook");
  report->AddCommand(std::move(cookbooks));
  report->AddCommand(parsed(leaf("nodes", "Generates a nodes-oriented report", "zarn-analyze",
                                 docs("A node-oriented report with applied policies and the cookbooks of the last "
                                      "client run.")),
                            platform::command::ArbitraryArgs()));
  auto upload = parsed(leaf("upload LOCATION FILE", "Upload FILE to named LOCATION for Zarn Project to review",
                            "zarn-analyze"),
                       platform::command::ExactArgs(2));
  upload->hidden = true;
  report->AddCommand(std::move(upload));
  // Unlike the other report subcommands, this one is sent to zarn-cli.
  auto session = parsed(leaf("session MINUTES",
                             "Creates new access credentials to upload files to Zarn Project. Expires in MINUTES.",
                             "zarn-cli"),
                        platform::command::ExactArgs(1));
  session->hidden = true;
  report->AddCommand(std::move(session));
  root->AddCommand(std::move(report));

  root->AddCommand(leaf("shell-init ", "Set shell context to the Zarn Workstation environment", "zarn-cli",
                        docs("Prints shell code that makes the installation's Ruby the default.\n\n"
                             "  sh, bash:    eval \"$(zarn shell-init bash)\"\n"
                             "  zsh:         eval \"$(zarn shell-init zsh)\"\n"
                             "  fish:        eval (zarn shell-init fish)\n"
                             "  PowerShell:  zarn shell-init powershell | Invoke-Expression")));
  auto show = leaf("show-policy [ POLICY_NAME [ POLICY_GROUP ] ]", "Show policyfile objects on the Zarn Server",
                   "zarn-cli", docs("Shows the revisions of policies, or a policy group's lock."));
  show->Flags().Bool("orphans", 'o', false, "Show policy revisions that are unassigned");
  show->Flags().Bool("pager", 0, true, "Enable/disable paged policyfile lock output (default: enabled)");
  root->AddCommand(std::move(show));
  root->AddCommand(newVendryCmd());
  auto undelete = leaf("undelete", "Undo a delete command", "zarn-cli",
                       docs("Restores what delete-policy and delete-policy-group removed, from the local backups. "
                            "Objects changed on the server since then are overwritten."));
  undelete->Flags().Bool("last", 'l', false, "Undo the most recent delete operation");
  undelete->Flags().String("id", 'i', "", "Undo the delete operation referenced by the given `ID`");
  root->AddCommand(std::move(undelete));
  auto update = leaf("update [ POLICYFILE ] [cookbook1 [cookbook2 [...cookbookN] ] ] ",
                     "Updates a Policyfile.lock.json with the latest run_list and cookbooks", "zarn-cli",
                     docs("Evaluates the Policyfile again and refreshes the lock with the newest cookbooks that fit."));
  update->Flags().Bool("exclude-deps", 0, false, "Only update cookbooks explicitly provided on the command line");
  update->Flags().Bool("attributes", 'a', false, "Only update attributes (not cookbooks)");
  root->AddCommand(std::move(update));

  auto version = std::make_unique<Command>("version", "");
  version->hidden = true;
  version->args = platform::command::ArbitraryArgs();
  // Answered by the wrapper without starting another program. The pointer is tested before
  // Installed is called, because Run accepts a null installation.
  version->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    if (installation && installation->Installed()) return cmd.Out().Write(installation->VersionReport());
    return cmd.Err().Write(
        "ERROR: Zarn Workstation has not been installed via the platform-specific package provided by Zarn Project "
        "Version information is not available.\n");
  };
  root->AddCommand(std::move(version));
  root->InitDefaultCommands();
  return root;
}

}  // namespace

// Only records the status. The command must also return a failed Status, because Run looks at
// lastChild after a failure and returns 0 otherwise. The install command of the community-site
// group uses it to end with 3 on a merge conflict.
void ExitWith(int status) { lastChild = childExit{status}; }

// The three assignments have to come before Execute, since the handlers read this state while it
// runs.
int Run(const std::vector<std::string>& args, const platformlib::Installation* install) {
  installation = install;
  rawArgs = args;
  // Clears a status left by an earlier Run on this thread, which would otherwise be returned for
  // an unrelated failure.
  lastChild.reset();
  auto root = newRoot();
  Status st = root->Execute(args);
  // Success is decided by the Status alone, even if some step stored a status in lastChild.
  if (st) return 0;
  if (lastChild) return lastChild->code;
  return 1;  // parser errors and missing programs print nothing
}

}  // namespace zarn::wrapper::cmd
