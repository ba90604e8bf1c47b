/*
 * Runs a small sample command tree through parsing, validation, help and completion, and compares
 * exact output and error text. Tree builds the commands and redirects the root's streams into
 * strings, and its handlers append one line per run to `ran`. The tests then check that record,
 * the returned status and the captured output. Flag values persist in a tree, so the table-driven
 * tests build a new one for each case.
 */
#include "platform/command/command.h"

#include <gtest/gtest.h>

namespace zarn::platform::command {
namespace {

struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "App does things");
  io::StringWriter out, err;
  std::vector<std::string> ran;  // "path|args|flags"

  // The handlers capture this and the root holds pointers to out and err, so a Tree has to stay
  // where it was built. Setting the writers on the root is enough, as subcommands find them by
  // walking up.
  Tree() {
    root->SetOut(&out);
    root->SetErr(&err);
    root->PersistentFlags().String("format", 0, "human", "output format: human or json");
    root->PersistentFlags().String("config", 0, "", "path to the `FILE` to read");
    // Reads a root flag through the command being run, which also exercises inherited lookup.
    // "bad" gives the tests a way to make the hook fail.
    root->persistentPreRun = [this](Command& c, const std::vector<std::string>&) -> Status {
      if (c.GetString("format") == "bad") return Failf("bad format");
      return {};
    };
    auto node = std::make_unique<Command>("node", "Manage nodes");
    auto list = std::make_unique<Command>("list", "List nodes");
    list->aliases = {"ls"};
    list->args = NoArgs();
    list->Flags().Bool("all", 'a', false, "show all");
    list->Flags().Int("limit", 'n', 10, "how many");
    list->Flags().StringSlice("run-list", 0, "run list items");
    list->Flags().StringArray("tag", 't', "tags (repeatable)");
    list->run = [this](Command& c, const std::vector<std::string>& a) -> Status { return record(c, a); };
    auto show = std::make_unique<Command>("show NAME", "Show a node");
    show->args = ExactArgs(1);
    show->run = [this](Command& c, const std::vector<std::string>& a) -> Status { return record(c, a); };
    node->AddCommand(std::move(list));
    node->AddCommand(std::move(show));
    root->AddCommand(std::move(node));
    auto raw = std::make_unique<Command>("exec", "Pass arguments through");
    raw->disableFlagParsing = true;
    raw->run = [this](Command& c, const std::vector<std::string>& a) -> Status { return record(c, a); };
    root->AddCommand(std::move(raw));
    root->InitDefaultCommands();
  }

  // Turns a run into one comparable string: path, each argument followed by a comma, then the
  // format. "node show web --format json" becomes "app node show|web,|json".
  Status record(Command& c, const std::vector<std::string>& a) {
    std::string s = c.CommandPath() + "|";
    for (auto& x : a) s += x + ",";
    s += "|" + c.GetString("format");
    // Among the recording commands only list defines "all", so this part is absent for show and
    // exec.
    if (c.LookupFlag("all")) {
      s += fmt::format("|all={} limit={} rl={} tag={}", c.GetBool("all"), c.GetInt("limit"),
                       c.LookupFlag("run-list")->valueText(), c.LookupFlag("tag")->valueText());
    }
    ran.push_back(s);
    return {};
  }
};

// The cases cover flags before, between and after command names, the alias "ls", grouped
// shorthands and attached values. With "--run-list a,b --run-list=c" the commas split, while "-t
// x,y" stays one item; valueText prints both joined by commas.
TEST(Parse, FindsCommandsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"node", "list"}, "app node list||human|all=false limit=10 rl=[] tag=[]"},
      {{"--format", "json", "node", "ls", "-an", "5"}, "app node list||json|all=true limit=5 rl=[] tag=[]"},
      {{"node", "--format=json", "list", "--limit=3", "-a=false"}, "app node list||json|all=false limit=3 rl=[] tag=[]"},
      {{"node", "list", "--run-list", "a,b", "--run-list=c", "-t", "x,y", "-tz"},
       "app node list||human|all=false limit=10 rl=[a,b,c] tag=[x,y,z]"},
      {{"node", "show", "web", "--format", "json"}, "app node show|web,|json"},
      {{"node", "show", "--", "-dash"}, "app node show|-dash,|human"},
      {{"exec", "--anything", "-x", "y"}, "app exec|--anything,-x,y,|human"},
  };
  for (const auto& c : cases) {
    // A fresh tree per case, since changed flags and list items would otherwise carry over into
    // the next one.
    Tree t;
    auto st = t.root->Execute(c.args);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(t.ran.size(), 1u);
    EXPECT_EQ(t.ran[0], c.want);
    EXPECT_EQ(t.out.str(), "");
  }
}

// Each case fails at a different point: finding the command, parsing flags, counting arguments or
// the pre-run hook. Both writers must stay empty, because reporting is left to the caller of
// Execute.
TEST(Parse, ErrorsComeBackAsValuesAndPrintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"node", "nope"}, "unknown command \"nope\" for \"app node\""},
      {{"node", "list", "extra"}, "unknown command \"extra\" for \"app node list\""},
      {{"node", "show"}, "accepts 1 arg(s), received 0"},
      {{"node", "show", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"--bogus", "node"}, "unknown flag: --bogus"},
      {{"node", "list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"node", "list", "--limit"}, "flag needs an argument: --limit"},
      {{"node", "list", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"node", "list", "--limit", "ten"}, "invalid argument \"ten\" for \"-n, --limit\" flag: not an integer"},
      {{"node", "list", "--format", "bad"}, "bad format"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto st = t.root->Execute(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(t.ran.empty());
    EXPECT_EQ(t.out.str() + t.err.str(), "");
  }
}

TEST(Validators, Counts) {
  // The count validators ignore the command, so a bare one without parent or handler will do.
  Command c("x", "");
  std::vector<std::string> two = {"a", "b"};
  EXPECT_TRUE(RangeArgs(1, 2)(c, two));
  EXPECT_EQ(RangeArgs(3, 4)(c, two).error().message(), "accepts between 3 and 4 arg(s), received 2");
  EXPECT_EQ(MaximumNArgs(1)(c, two).error().message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(MinimumNArgs(3)(c, two).error().message(), "requires at least 3 arg(s), only received 2");
  EXPECT_TRUE(MinimumNArgs(2)(c, two));
}

// The flag table is compared character by character, so a change to padding, sorting or default
// text shows up here. The two flag sections are aligned separately, each to its own widest entry.
TEST(Help, GeneratedTextListsCommandsAlphabeticallyWithFlags) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"node", "list", "--help"}));
  EXPECT_EQ(t.out.str(),
            "List nodes\n\n"
            "Usage:\n"
            "  app node list [flags]\n\n"
            "Aliases:\n"
            "  list, ls\n\n"
            "Flags:\n"
            "  -a, --all                show all\n"
            "  -h, --help               help for list\n"
            "  -n, --limit int          how many (default 10)\n"
            "      --run-list strings   run list items\n"
            "  -t, --tag stringArray    tags (repeatable)\n\n"
            "Global Flags:\n"
            "      --config FILE     path to the FILE to read\n"
            "      --format string   output format: human or json (default \"human\")\n");
  // The writer accumulates, so it is cleared before each further run. Reusing the tree is fine
  // here, as "--help" was set on list alone and the root has its own help flag.
  t.out.clear();
  ASSERT_TRUE(t.root->Execute({}));  // a group without a run handler prints its help
  std::string help = t.out.str();
  // The two leading spaces tie each search to the start of an indented entry instead of the same
  // word inside a description. Comparing the positions then proves the order.
  auto c = help.find("  completion"), e = help.find("  exec"), h = help.find("  help"), n = help.find("  node");
  ASSERT_NE(n, std::string::npos);
  EXPECT_TRUE(c < e && e < h && h < n) << help;
  EXPECT_EQ(help.find("__complete"), std::string::npos);
  t.out.clear();
  ASSERT_TRUE(t.root->Execute({"help", "node"}));
  // rfind with position 0 tests for a prefix. node has no handler, so its usage shows only the
  // "[command]" form.
  EXPECT_EQ(t.out.str().rfind("Manage nodes\n\nUsage:\n  app node [command]\n", 0), 0u) << t.out.str();
}

TEST(Complete, CommandsFlagsAndAliases) {
  Tree t;
  // Cuts each candidate at the tab, leaving the descriptions out of the comparison.
  auto names = [](std::vector<std::string> v) {
    std::string s;
    for (auto& x : v) s += x.substr(0, x.find('\t')) + " ";
    return s;
  };
  EXPECT_EQ(names(Complete(*t.root, {"no"})), "node ");
  // An empty last word matches every visible command; the hidden "__complete" must not appear.
  EXPECT_EQ(names(Complete(*t.root, {""})), "completion exec help node ");
  EXPECT_EQ(names(Complete(*t.root, {"node", ""})), "list show ");
  EXPECT_EQ(names(Complete(*t.root, {"node", "ls", "--l"})), "--limit ");
  // "json" has to be skipped as the value of "--format", or the search would stop there and never
  // reach node.
  EXPECT_EQ(names(Complete(*t.root, {"--format", "json", "node", "s"})), "show ");
  // Goes through the hidden command as a shell script would, checking the line format: value, tab,
  // description, then the closing marker line.
  ASSERT_TRUE(t.root->Execute({"__complete", "node", "l"}));
  EXPECT_EQ(t.out.str(), "list\tList nodes\n:4\n");
}

}  // namespace
}  // namespace zarn::platform::command
