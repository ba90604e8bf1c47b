// The command tree: nested commands, local and persistent flags, argument-count
// validators, generated help, the help and completion commands. The parser prints nothing
// of its own on errors: they come back as values.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace zarn::platform::command {

class Command;

enum class FlagKind { String, Bool, Int, StringSlice, StringArray, Duration };

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  FlagKind kind = FlagKind::String;
  std::string defaultText;  // as shown in help
  bool changed = false;
  bool hidden = false;
  // Storage: exactly one of these is used, by kind.
  std::string str;
  bool boolean = false;
  long long integer = 0;  // Int; Duration in nanoseconds
  std::vector<std::string> list;

  Status set(const std::string& value);
  std::string valueText() const;
  bool takesValue() const { return kind != FlagKind::Bool; }
};

class FlagSet {
 public:
  Flag& String(const std::string& name, char shorthand, const std::string& def, const std::string& usage);
  Flag& Bool(const std::string& name, char shorthand, bool def, const std::string& usage);
  Flag& Int(const std::string& name, char shorthand, long long def, const std::string& usage);
  // Duration takes "30s", "1m30s", "250ms" and the like.
  Flag& Duration(const std::string& name, char shorthand, std::chrono::nanoseconds def, const std::string& usage);
  // StringSlice splits each value at commas; StringArray keeps each value whole.
  Flag& StringSlice(const std::string& name, char shorthand, const std::string& usage);
  Flag& StringArray(const std::string& name, char shorthand, const std::string& usage);

  Flag* Lookup(const std::string& name);
  const Flag* Lookup(const std::string& name) const;
  Flag* LookupShort(char c);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const;

 private:
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// ParseDuration reads a duration as FormatDuration writes it: a sequence of decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), like
// "30s", "1m30s" or "1.5h"; "0" alone is zero. A leading sign is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Argument-count validators.
using ArgsValidator = std::function<Status(const Command&, const std::vector<std::string>&)>;
ArgsValidator NoArgs();
ArgsValidator ExactArgs(size_t n);
ArgsValidator MaximumNArgs(size_t n);
ArgsValidator MinimumNArgs(size_t n);
ArgsValidator RangeArgs(size_t min, size_t max);
ArgsValidator ArbitraryArgs();

using RunFunc = std::function<Status(Command&, const std::vector<std::string>&)>;
// A completion source for a command's positional arguments: given the arguments so far and
// the word being completed, returns candidates ("value" or "value\tdescription").
using CompleteFunc =
    std::function<std::vector<std::string>(Command&, const std::vector<std::string>&, const std::string&)>;

class Command {
 public:
  Command() = default;
  Command(std::string use, std::string shortText) : use(std::move(use)), shortText(std::move(shortText)) {}

  std::string use;  // first word is the name; the rest describes arguments
  std::string shortText;
  std::string longText;
  std::string example;
  std::vector<std::string> aliases;
  ArgsValidator args;  // unset: any arguments for leaf commands, none for groups
  RunFunc run;
  RunFunc persistentPreRun;  // the nearest one up the tree runs before `run`
  CompleteFunc complete;
  bool hidden = false;
  bool disableFlagParsing = false;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  bool HasAlias(const std::string& s) const;
  bool Runnable() const { return static_cast<bool>(run); }
  Command* Parent() const { return parent_; }
  Command* Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Children sorted by name, as help lists them.
  std::vector<Command*> SortedCommands() const;

  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Find(const std::string& name) const;

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // A flag visible to this command: local, own persistent or inherited persistent.
  Flag* LookupFlag(const std::string& name);
  Flag* LookupShortFlag(char c);
  std::vector<const Flag*> InheritedFlags() const;

  // Value accessors for run handlers (the flag must exist).
  std::string GetString(const std::string& name);
  bool GetBool(const std::string& name);
  long long GetInt(const std::string& name);
  std::chrono::nanoseconds GetDuration(const std::string& name);
  std::vector<std::string> GetStringList(const std::string& name);
  bool Changed(const std::string& name);

  io::Writer& Out();
  io::Writer& Err();
  io::Reader& In();
  void SetOut(io::Writer* w) { out_ = w; }
  void SetErr(io::Writer* w) { err_ = w; }
  void SetIn(io::Reader* r) { in_ = r; }

  // Help text of this command (what -h prints).
  std::string HelpText();
  Status PrintHelp();

  // Adds the `help` and `completion` commands and the hidden completion back end to a root.
  void InitDefaultCommands();

  // Parses argv (without the program name) and runs the chosen command.
  Status Execute(const std::vector<std::string>& args);

  // Finds the command that args name; rest receives the arguments left for it.
  Command* FindTarget(const std::vector<std::string>& args, std::vector<std::string>& rest);
  // Adds -h/--help unless the command already sees one.
  void EnsureHelpFlag();

 private:
  Status parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  io::Writer* out_ = nullptr;
  io::Writer* err_ = nullptr;
  io::Reader* in_ = nullptr;
};

// Completion scripts for a program name.
std::string BashCompletion(const std::string& prog);
std::string ZshCompletion(const std::string& prog);
std::string FishCompletion(const std::string& prog);
std::string PowerShellCompletion(const std::string& prog);

// Candidates for completing `args` (the last element is the word being completed).
std::vector<std::string> Complete(Command& root, const std::vector<std::string>& args);

}  // namespace zarn::platform::command
