/*
 * Parses an argument list against a tree of commands, fills in the flags and runs the chosen
 * command; help text and shell completion are built from the same tree. Execute drives it:
 * FindTarget walks down the subcommands, parseFlags stores values through Flag::set, then the
 * argument check, the nearest pre-run hook and the handler follow. Flag lookup climbs the parent_
 * links, so a command sees the persistent flags of its ancestors, and the output streams resolve
 * the same way. Parsed values live in the Flag objects themselves, so a second Execute on one tree
 * starts from what the first left there.
 */
#include "platform/command/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/errors/text.h"

namespace zarn::platform::command {

using errors::Quote;

// ---- flags ----

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Sums number-and-unit pairs, eating s from the left while orig keeps the full text for the
  // error. For "1m30s" the first pass adds 1 * 60e9 and the second 30 * 1e9, giving 90e9
  // nanoseconds. The final cast drops any fraction of a nanosecond, so "0.5ns" yields 0.
  std::string_view orig = s;
  auto bad = [&] { return Failf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already stripped here, so "-0"
  // passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      // The scale shrinks tenfold before each digit is added: for "1.5" the 5 counts as 5 * 0.1.
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') v += (s[i++] - '0') * (scale /= 10), digits = true;
    }
    if (!digits) return bad();
    // The unit runs up to the next digit or dot, so "ms" is compared whole and not taken for "m".
    // A number at the end with no unit gives an empty string here, which matches nothing below and
    // fails.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    // Microseconds have three spellings: plain "us", and the UTF-8 forms with the micro sign
    // (U+00B5) and with the Greek letter mu (U+03BC).
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") ns = 1e3;
    else if (unit == "ms") ns = 1e6;
    else if (unit == "s") ns = 1e9;
    else if (unit == "m") ns = 60e9;
    else if (unit == "h") ns = 3600e9;
    else return bad();
    total += v * ns;
    // The limit lies just under the int64_t maximum of about 9.223e18, which keeps the cast after
    // the loop in range. "3000000h" comes to 1.08e19 and is refused.
    if (total > 9.2e18L) return bad();
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

// Converts the text by kind and stores it. Bad input returns before the stored value or `changed`
// is touched, so a failed call leaves the flag as it was. `changed` is set last because the list
// kinds read it to tell the first value from later ones.
Status Flag::set(const std::string& value) {
  switch (kind) {
    case FlagKind::String:
      str = value;
      break;
    case FlagKind::Bool:
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        boolean = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        boolean = false;
      } else {
        return Failf("invalid argument {} for {} flag: not a boolean", Quote(value),
                     Quote(shorthand ? fmt::format("-{}, --{}", shorthand, name) : "--" + name));
      }
      break;
    case FlagKind::Int: {
      // strtoll signals overflow through errno and does not clear it on success, so a stale ERANGE
      // would reject a good number. The check on end refuses leftovers: "12x" stops at 'x'. An
      // empty string needs its own test, since end then already points at the terminator.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno == ERANGE) {
        return Failf("invalid argument {} for {} flag: not an integer", Quote(value),
                     Quote(shorthand ? fmt::format("-{}, --{}", shorthand, name) : "--" + name));
      }
      integer = v;
      break;
    }
    case FlagKind::Duration: {
      auto d = ParseDuration(value);
      if (!d) {
        return Failf("invalid argument {} for {} flag: {}", Quote(value),
                     Quote(shorthand ? fmt::format("-{}, --{}", shorthand, name) : "--" + name), d.error());
      }
      integer = d->count();
      break;
    }
    case FlagKind::StringSlice: {
      // The first value given replaces whatever the list held and later ones append, so "a,b"
      // followed by "c" gives three items. Empty pieces are kept: "a,," yields "a", "" and "".
      if (!changed) list.clear();
      size_t start = 0;
      for (;;) {
        auto comma = value.find(',', start);
        list.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      break;
    }
    case FlagKind::StringArray:
      if (!changed) list.clear();
      list.push_back(value);
      break;
  }
  changed = true;
  return {};
}

std::string Flag::valueText() const {
  switch (kind) {
    case FlagKind::String: return str;
    case FlagKind::Bool: return boolean ? "true" : "false";
    case FlagKind::Int: return std::to_string(integer);
    case FlagKind::Duration: return errors::FormatDuration(std::chrono::nanoseconds(integer));
    // Both list kinds end up here. Items are joined without quoting, so the single item "x,y"
    // reads the same as the two items "x" and "y".
    default: {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); i++) out += (i ? "," : "") + list[i];
      return out + "]";
    }
  }
}

// Each flag has its own heap allocation, so the returned reference stays valid when the vector
// grows. Names are not checked for duplicates; the lookups return the first one added.
Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The default goes into both the live value and defaultText. Parsing overwrites only the live
// value, so help can still show the default after the flag has been set.
Flag& FlagSet::String(const std::string& name, char shorthand, const std::string& def, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::String;
  f->str = def, f->defaultText = def;
  return add(std::move(f));
}

Flag& FlagSet::Bool(const std::string& name, char shorthand, bool def, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::Bool;
  f->boolean = def, f->defaultText = def ? "true" : "false";
  return add(std::move(f));
}

Flag& FlagSet::Int(const std::string& name, char shorthand, long long def, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::Int;
  f->integer = def, f->defaultText = std::to_string(def);
  return add(std::move(f));
}

Flag& FlagSet::Duration(const std::string& name, char shorthand, std::chrono::nanoseconds def,
                         const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::Duration;
  f->integer = def.count(), f->defaultText = errors::FormatDuration(def);
  return add(std::move(f));
}

Flag& FlagSet::StringSlice(const std::string& name, char shorthand, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::StringSlice;
  f->defaultText = "[]";
  return add(std::move(f));
}

Flag& FlagSet::StringArray(const std::string& name, char shorthand, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name, f->shorthand = shorthand, f->usage = usage, f->kind = FlagKind::StringArray;
  f->defaultText = "[]";
  return add(std::move(f));
}

Flag* FlagSet::Lookup(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
const Flag* FlagSet::Lookup(const std::string& name) const {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
Flag* FlagSet::LookupShort(char c) {
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}
// A set holding nothing but hidden flags counts as empty too, which keeps UseLine from advertising
// them.
bool FlagSet::empty() const {
  return std::none_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

// ---- validators ----

ArgsValidator NoArgs() {
  return [](const Command& c, const std::vector<std::string>& a) -> Status {
    if (!a.empty()) return Failf("unknown command {} for {}", Quote(a[0]), Quote(c.CommandPath()));
    return {};
  };
}
ArgsValidator ExactArgs(size_t n) {
  // n is captured by value because the validator lives on after this call returns.
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() != n) return Failf("accepts {} arg(s), received {}", n, a.size());
    return {};
  };
}
ArgsValidator MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() > n) return Failf("accepts at most {} arg(s), received {}", n, a.size());
    return {};
  };
}
ArgsValidator MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() < n) return Failf("requires at least {} arg(s), only received {}", n, a.size());
    return {};
  };
}
ArgsValidator RangeArgs(size_t min, size_t max) {
  // Both bounds are inclusive: with 1 and 2, two arguments pass and three fail.
  return [min, max](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() < min || a.size() > max)
      return Failf("accepts between {} and {} arg(s), received {}", min, max, a.size());
    return {};
  };
}
ArgsValidator ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

// ---- commands ----

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

// Recurses to the root before adding its own name, so the names come out top down, as in "app node
// show".
std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

// Ancestors contribute only their names, this command its whole `use` text: "app node show NAME
// [flags]". A `use` that already places "[flags]" itself does not get a second one.
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool hasFlags = !local_.empty() || !persistent_.empty() || !InheritedFlags().empty();
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(const std::string& s) const {
  return std::find(aliases.begin(), aliases.end(), s) != aliases.end();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Takes ownership of the child and links it back through a raw pointer. A command must therefore
// keep its address once it has children, or their parent_ would dangle.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Looks at direct children only, in the order they were added, and returns null when neither a
// name nor an alias matches.
Command* Command::Find(const std::string& name) const {
  for (auto& c : children_)
    if (c->Name() == name || c->HasAlias(name)) return c.get();
  return nullptr;
}

// The nearest definition wins: local flags first, then this command's persistent ones, then those
// of each ancestor going up. InheritedFlags applies the same shadowing, so keep the two in step.
Flag* Command::LookupFlag(const std::string& name) {
  if (auto* f = local_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (auto* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::LookupShortFlag(char ch) {
  if (auto* f = local_.LookupShort(ch)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (auto* f = c->persistent_.LookupShort(ch)) return f;
  return nullptr;
}

// Walks from the parent to the root and skips a name already defined here or collected from a
// nearer ancestor. The result is therefore ordered nearest first, not by name; HelpText sorts it
// afterwards.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_.all())
      if (!local_.Lookup(f->name) && !persistent_.Lookup(f->name) &&
          std::none_of(out.begin(), out.end(), [&](const Flag* o) { return o->name == f->name; }))
        out.push_back(f.get());
  return out;
}

// The accessors read one storage field without looking at the flag's kind. An unknown name gives
// an empty or zero value instead of an error, so a misspelt name goes unnoticed.
std::string Command::GetString(const std::string& name) {
  auto* f = LookupFlag(name);
  return f ? f->str : std::string();
}
bool Command::GetBool(const std::string& name) {
  auto* f = LookupFlag(name);
  return f && f->boolean;
}
long long Command::GetInt(const std::string& name) {
  auto* f = LookupFlag(name);
  return f ? f->integer : 0;
}
std::chrono::nanoseconds Command::GetDuration(const std::string& name) {
  auto* f = LookupFlag(name);
  return std::chrono::nanoseconds(f ? f->integer : 0);
}
std::vector<std::string> Command::GetStringList(const std::string& name) {
  auto* f = LookupFlag(name);
  return f ? f->list : std::vector<std::string>{};
}
bool Command::Changed(const std::string& name) {
  auto* f = LookupFlag(name);
  return f && f->changed;
}

// The nearest writer set on the way up is used, so setting one on the root redirects the whole
// tree unless a subcommand has its own. The pointer is borrowed and must outlive its use.
io::Writer& Command::Out() {
  for (Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return io::Stdout();
}
io::Writer& Command::Err() {
  for (Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return io::Stderr();
}
io::Reader& Command::In() {
  for (Command* c = this; c; c = c->parent_)
    if (c->in_) return *c->in_;
  return io::Stdin();
}

// Can be called repeatedly: once a "help" flag is visible, nothing more is added. Execute,
// HelpText and Complete each call it on the command at hand, so the flag appears when first
// needed.
void Command::EnsureHelpFlag() {
  if (!local_.Lookup("help") && !LookupFlag("help")) {
    local_.Bool("help", 'h', false, "help for " + Name());
  }
}

// ---- help ----

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// An empty word leaves the value placeholder out of the help line, which suits Bool since a bare
// switch needs no value.
std::string typeWord(const Flag& f) {
  switch (f.kind) {
    case FlagKind::String: return "string";
    case FlagKind::Bool: return "";
    case FlagKind::Int: return "int";
    case FlagKind::StringSlice: return "strings";
    case FlagKind::StringArray: return "stringArray";
    case FlagKind::Duration: return "duration";
  }
  return "";
}

// Builds the left column of every line first, because the padding depends on the widest one. With
// "      --run-list strings" (24 characters) as the widest, "  -n, --limit int" (17) gets 24 - 17
// + 3 = 10 spaces. Hidden flags are skipped before measuring, so they do not widen the column.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    std::string usage = f->usage;
    std::string var = typeWord(*f);
    // a back-quoted word in the usage names the value
    auto q1 = usage.find('`');
    if (q1 != std::string::npos) {
      // An unpaired back quote leaves both the usage and the type word unchanged.
      auto q2 = usage.find('`', q1 + 1);
      if (q2 != std::string::npos) {
        // For "path to the `FILE` to read" the quotes are at 12 and 17, so var becomes "FILE" and
        // the usage loses just the two quotes.
        var = usage.substr(q1 + 1, q2 - q1 - 1);
        usage = usage.substr(0, q1) + var + usage.substr(q2 + 1);
      }
    }
    if (!var.empty()) left += " " + var;
    // Defaults that amount to "nothing set" are left out: an empty string, false, 0 and "0s". List
    // flags print no default.
    switch (f->kind) {
      case FlagKind::String:
        if (!f->defaultText.empty()) usage += fmt::format(" (default {})", Quote(f->defaultText));
        break;
      case FlagKind::Bool:
        if (f->defaultText == "true") usage += " (default true)";
        break;
      case FlagKind::Int:
        if (f->defaultText != "0") usage += " (default " + f->defaultText + ")";
        break;
      case FlagKind::Duration:
        if (f->defaultText != "0s") usage += " (default " + f->defaultText + ")";
        break;
      default:
        break;
    }
    maxlen = std::max(maxlen, left.size());
    lines.push_back({left, usage});
  }
  std::string out;
  for (auto& l : lines) out += l.left + std::string(maxlen - l.left.size() + 3, ' ') + l.right + "\n";
  return out;
}

std::vector<const Flag*> flagList(const FlagSet& a, const FlagSet* b = nullptr) {
  std::vector<const Flag*> out;
  for (auto& f : a.all()) out.push_back(f.get());
  if (b)
    for (auto& f : b->all()) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* x, const Flag* y) { return x->name < y->name; });
  return out;
}

}  // namespace

// The help flag is added first so that it shows up in the flag list and counts in the usage line.
std::string Command::HelpText() {
  EnsureHelpFlag();
  std::string out;
  std::string desc = trimRight(longText.empty() ? shortText : longText);
  if (!desc.empty()) out += desc + "\n\n";
  std::vector<Command*> visible;
  for (Command* c : SortedCommands())
    if (!c->hidden || c->Name() == "help") visible.push_back(c);
  out += "Usage:\n";
  if (Runnable()) out += "  " + UseLine() + "\n";
  if (!visible.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!example.empty()) out += "\nExamples:\n" + example + "\n";
  if (!visible.empty()) {
    // The name column is at least 11 wide and grows with longer names. "node" is followed by 11 -
    // 4 + 1 = 8 spaces.
    size_t pad = 11;
    for (Command* c : visible) pad = std::max(pad, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (Command* c : visible) {
      out += "  " + c->Name() + std::string(pad - c->Name().size() + 1, ' ') + c->shortText;
      // A command without a short text would otherwise leave its padding at the end of the line.
      // Trimming also removes newlines, hence the fresh one.
      out = trimRight(out) + "\n";
    }
  }
  auto local = flagList(local_, &persistent_);
  // Hidden flags do not count, otherwise the heading could stand above an empty list.
  if (std::any_of(local.begin(), local.end(), [](const Flag* f) { return !f->hidden; })) {
    out += "\nFlags:\n" + flagUsages(local);
  }
  auto inherited = InheritedFlags();
  std::sort(inherited.begin(), inherited.end(), [](const Flag* x, const Flag* y) { return x->name < y->name; });
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->hidden; })) {
    out += "\nGlobal Flags:\n" + flagUsages(inherited);
  }
  if (!visible.empty()) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

Status Command::PrintHelp() { return Out().Write(HelpText()); }

// ---- parsing ----

namespace {

// Whether a flag argument consumes the following argument as its value.
bool flagTakesNext(Command& c, const std::string& arg) {
  // "--limit" and "-n" take the next argument when the flag is not a Bool. "--limit=3" and "-n5"
  // carry their value already, and an unknown flag takes nothing, which leaves parseFlags to
  // report it.
  if (arg.rfind("--", 0) == 0) {
    if (arg.find('=') != std::string::npos) return false;
    Flag* f = c.LookupFlag(arg.substr(2));
    return f && f->takesValue();
  }
  if (arg.size() == 2) {
    Flag* f = c.LookupShortFlag(arg[1]);
    return f && f->takesValue();
  }
  return false;
}

}  // namespace

// Each round finds the first word that is neither a flag nor a flag's value, and descends if it
// names a child. From "--format json node ls -an 5" it removes "node" and then "ls", leaving
// "--format json -an 5" for the list command.
Command* Command::FindTarget(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  Command* cur = this;
  std::vector<std::string> remaining = args;
  for (;;) {
    // Stops before looking at any word, so the arguments of such a command reach it unchanged,
    // even those that match a child's name.
    if (cur->disableFlagParsing) break;
    // first argument that is not a flag (or a flag's value)
    size_t i = 0;
    std::optional<size_t> pos;
    while (i < remaining.size()) {
      const std::string& a = remaining[i];
      // Words after "--" are plain arguments and must not be matched against subcommands.
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        i += flagTakesNext(*cur, a) ? 2 : 1;
        continue;
      }
      pos = i;
      break;
    }
    if (!pos) break;
    Command* next = cur->Find(remaining[*pos]);
    // The unmatched word stays in the list; Execute decides whether it is an argument or an
    // unknown command.
    if (!next) break;
    // Only the command word is removed. Flags before it stay and are later parsed by the final
    // target, which sees its ancestors' persistent flags. The scan restarts at the front because
    // the same flags are now looked up from the new command.
    remaining.erase(remaining.begin() + static_cast<long>(*pos));
    cur = next;
  }
  rest = std::move(remaining);
  return cur;
}

// Flags and positional arguments may be mixed freely until "--". Values are stored as they are
// met, so an error part way leaves the earlier flags set.
Status Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return {};
    }
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      // The optional separates "--format=" (an empty value) from "--format" (no value yet). Only
      // the first '=' splits, so "--format=a=b" stores "a=b".
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = LookupFlag(name);
      if (!f) return Failf("unknown flag: --{}", name);
      if (!value) {
        // A Bool never takes the next argument: in "--all false" the word "false" becomes
        // positional, while "--all=false" switches the flag off.
        if (!f->takesValue()) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next argument is taken even if it starts with a dash, so "--limit -5" stores -5.
          value = args[++i];
        } else {
          return Failf("flag needs an argument: --{}", name);
        }
      }
      ZARN_CHECK(f->set(*value));
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // one or more shorthands, the last of which may take a value
      for (size_t j = 1; j < a.size(); j++) {
        char ch = a[j];
        Flag* f = LookupShortFlag(ch);
        if (!f) return Failf("unknown shorthand flag: '{}' in {}", ch, a);
        if (!f->takesValue()) {
          if (j + 1 < a.size() && a[j + 1] == '=') {
            ZARN_CHECK(f->set(a.substr(j + 2)));
            break;
          }
          ZARN_CHECK(f->set("true"));
          continue;
        }
        std::string value;
        if (j + 1 < a.size()) {
          // "-n5" and "-n=5" both store 5, as one leading '=' is dropped.
          value = a.substr(j + 1);
          if (!value.empty() && value[0] == '=') value.erase(0, 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Failf("flag needs an argument: '{}' in -{}", ch, ch);
        }
        ZARN_CHECK(f->set(value));
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  return {};
}

// The order of steps matters: help is answered before the arguments are checked, so "show --help"
// works without its NAME. The hook runs only after the check has passed.
Status Command::Execute(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  Command* target = FindTarget(args, rest);
  target->EnsureHelpFlag();
  std::vector<std::string> positional;
  // Here even "--help" is handed to the command as an ordinary argument.
  if (target->disableFlagParsing) {
    positional = rest;
  } else {
    ZARN_CHECK(target->parseFlags(rest, positional));
    if (target->GetBool("help")) return target->PrintHelp();
  }
  if (target->args) {
    ZARN_CHECK(target->args(*target, positional));
  } else if (!target->children_.empty() && !positional.empty()) {
    return Failf("unknown command {} for {}", Quote(positional[0]), Quote(target->CommandPath()));
  }
  // Comes after the checks, so a group given an unknown word returns an error and shows its help
  // only when no words are left over.
  if (!target->Runnable()) return target->PrintHelp();
  // Only the nearest hook runs, so one set on a subcommand replaces the root's. It receives the
  // target, not the command that owns the hook, and an error from it keeps the handler from
  // running.
  for (Command* c = target; c; c = c->parent_) {
    if (c->persistentPreRun) {
      ZARN_CHECK(c->persistentPreRun(*target, positional));
      break;
    }
  }
  return target->run(*target, positional);
}

// ---- default commands and completion ----

std::vector<std::string> Complete(Command& root, const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  std::string cur = words.empty() ? "" : words.back();
  // The unfinished word must not take part in finding the command: it could equal a subcommand's
  // name and move the target one level too deep.
  if (!words.empty()) words.pop_back();
  std::vector<std::string> rest;
  Command* target = root.FindTarget(words, rest);
  std::vector<std::string> out;
  if (!cur.empty() && cur[0] == '-') {
    auto addFlag = [&](const Flag& f) {
      if (f.hidden) return;
      std::string name = "--" + f.name;
      // Only long names are offered. A lone "-" matches all of them, "--l" gives "--limit".
      if (name.rfind(cur, 0) == 0) out.push_back(name + "\t" + f.usage);
    };
    target->EnsureHelpFlag();
    for (auto& f : target->Flags().all()) addFlag(*f);
    for (auto& f : target->PersistentFlags().all()) addFlag(*f);
    for (auto* f : target->InheritedFlags()) addFlag(*f);
    return out;
  }
  // a flag expecting a value: nothing to offer but files
  if (!words.empty() && flagTakesNext(*target, words.back())) return out;
  std::vector<std::string> positional;
  bool hasPositional = false;
  // Drops flags together with their values, so that the completion source receives just the
  // positional words.
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i].size() > 1 && rest[i][0] == '-') {
      if (flagTakesNext(*target, rest[i])) i++;
      continue;
    }
    hasPositional = true;
    positional.push_back(rest[i]);
  }
  // A positional word already present means FindTarget could not descend further, so subcommand
  // names no longer fit at this point.
  if (!hasPositional) {
    for (Command* c : target->SortedCommands()) {
      if (c->hidden) continue;
      if (c->Name().rfind(cur, 0) == 0) out.push_back(c->Name() + "\t" + c->shortText);
    }
  }
  // Candidates are filtered by prefix here, which lets a source ignore the current word and return
  // its full list, as the help command's source does.
  if (target->complete) {
    for (auto& s : target->complete(*target, positional, cur))
      if (s.rfind(cur, 0) == 0) out.push_back(s);
  }
  return out;
}

// Call this on the root, after which it must stay at its address: the handlers below keep a
// pointer to it. An existing child with one of these names or aliases is left in place, so a
// second call adds nothing.
void Command::InitDefaultCommands() {
  Command* root = this;
  if (!Find("help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->longText = "Help provides help for any command in the application.\nSimply type " + Name() +
                     " help [path to command] for full details.";
    // Follows the words down from the root, so "help node list" prints the help of list and "help"
    // alone that of the root.
    help->run = [root](Command&, const std::vector<std::string>& a) -> Status {
      Command* c = root;
      for (auto& w : a) {
        Command* n = c->Find(w);
        if (!n) return Failf("unknown help topic {}", Quote(fmt::format("{}", fmt::join(a, " "))));
        c = n;
      }
      return c->PrintHelp();
    };
    help->complete = [root](Command&, const std::vector<std::string>& a, const std::string&) {
      Command* c = root;
      for (auto& w : a) {
        c = c->Find(w);
        if (!c) return std::vector<std::string>{};
      }
      std::vector<std::string> out;
      for (Command* s : c->SortedCommands())
        if (!s->hidden) out.push_back(s->Name() + "\t" + s->shortText);
      return out;
    };
    AddCommand(std::move(help));
  }
  if (!Find("completion")) {
    auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    comp->longText = "Generate the autocompletion script for " + Name() +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the "
                     "generated script.";
    struct Shell {
      const char* name;
      std::string (*gen)(const std::string&);
      const char* how;
    } shells[] = {
        {"bash", BashCompletion, "source <(PROG completion bash)"},
        {"zsh", ZshCompletion, "source <(PROG completion zsh)"},
        {"fish", FishCompletion, "PROG completion fish | source"},
        {"powershell", PowerShellCompletion, "PROG completion powershell | Out-String | Invoke-Expression"},
    };
    for (auto& s : shells) {
      auto sub = std::make_unique<Command>(s.name, fmt::format("Generate the autocompletion script for {}", s.name));
      std::string how = s.how;
      for (auto p = how.find("PROG"); p != std::string::npos; p = how.find("PROG")) how.replace(p, 4, Name());
      sub->longText = fmt::format(
          "Generate the autocompletion script for the {} shell.\n\nTo load completions in your current shell "
          "session:\n\n\t{}\n",
          s.name, how);
      sub->args = NoArgs();
      // Copied so that the handler holds the function pointer itself; the shells table is gone
      // once this block ends.
      auto gen = s.gen;
      sub->run = [root, gen](Command& c, const std::vector<std::string>&) -> Status {
        return c.Out().Write(gen(root->Name()));
      };
      comp->AddCommand(std::move(sub));
    }
    comp->args = NoArgs();
    AddCommand(std::move(comp));
  }
  if (!Find("__complete")) {
    auto back = std::make_unique<Command>("__complete", "");
    back->hidden = true;
    // The words being completed may be flags such as "--l" and have to arrive as data instead of
    // being parsed here.
    back->disableFlagParsing = true;
    back->run = [root](Command& c, const std::vector<std::string>& a) -> Status {
      std::string out;
      for (auto& s : Complete(*root, a)) out += s + "\n";
      out += ":4\n";  // no file completion unless the shell falls back on its own
      return c.Out().Write(out);
    };
    AddCommand(std::move(back));
  }
}

}  // namespace zarn::platform::command
