// The node command family: list, show, create, edit, delete, run lists, tags, environment,
// policy assignment and check-in status.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "apps/zarn/cmd/helpers.h"
#include "cli/nodeedit/nodeedit.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"
#include "platform/tabwriter/tabwriter.h"

namespace zarn::cmd {

using platform::errors::Quote;
using platform::json::ToJSON;

namespace {

// Builds the `node` command tree and the text each command prints. Each command's run function
// resolves a client from the command, calls the API and reports through a printer or straight to
// the command's output. Changes to an existing node go through Nodes.Modify with a callback, and
// its Changed result picks the wording; `create`, `delete` and `edit --file` send their request
// directly. Run lists and tags share one command builder, driven by a nodeListField description.
// The functions after the unnamed namespace hold the splitting, formatting and sorting, and the
// replaceable node form.
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Cuts from the first to the last non-blank character, so inner blanks survive: " a b " has them
// at 1 and 3 and gives the three characters "a b". A string of blanks alone has no first one and
// must return early, before npos is used as an offset.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// For display only: the node itself keeps its empty environment, and callers must not write this
// value back.
std::string envOrDefault(const std::string& env) { return env.empty() ? "_default" : env; }

api::Context ctx() { return api::Context::Background(); }

// example puts the program's name in front of a command line.
std::string example(const std::string& sentence, const std::string& line) { return sentence + "\nzarn " + line; }

// Leaves run unset, so the caller has to assign it. The validator matters to those run functions:
// they index args without checking its size, so the count given here must cover every index they
// use.
std::unique_ptr<Command> newCmd(const std::string& use, const std::string& shortText, platform::command::ArgsValidator args,
                                std::string ex) {
  auto c = std::make_unique<Command>(use, shortText);
  c->args = std::move(args);
  c->example = std::move(ex);
  return c;
}

// ---- list, show, create, edit, delete ----

std::unique_ptr<Command> newNodeListCmd() {
  auto c = newCmd("list", "List nodes on the server", platform::command::NoArgs(),
                  example("List every node's name.", "node list"));
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    // The printer comes before the client, so a failure to build one ends the command before the
    // server is involved.
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(names, listNames(ctx(), [&](const api::Context& x) { return client->Nodes.List(x); }));
    // With no nodes this prints nothing as text and [] as JSON.
    return p.List(names);
  };
  return c;
}

std::unique_ptr<Command> newNodeShowCmd() {
  auto c = newCmd("show <name>", "Show a node", platform::command::ExactArgs(1),
                  example("Show web01's platform, run list and environment.", "node show web01"));
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(node, client->Nodes.Get(ctx(), args[0]).result());
    // JSON carries the node itself, including attributes that showText leaves out.
    if (p.format() == cli::printer::Format::JSON) return p.Value(ToJSON(node));
    // The lambda holds cmd by reference, which is enough because showText calls it before it
    // returns.
    return cmd.Out().Write(showText(node, [&](const std::string& s) { return bold(cmd.Out(), s); }));
  };
  return c;
}

std::unique_ptr<Command> newNodeCreateCmd() {
  auto c = newCmd("create <name>", "Create a node on the server", platform::command::ExactArgs(1),
                  example("Create web01 in the production environment with the base role.",
                          "node create web01 -E production --run-list 'role[base]'"));
  auto& f = c->Flags();
  f.String("environment", 'E', "", "hulo_environment for the new node");
  f.String("run-list", 0, "", "comma-separated run list for the new node");
  f.String("policy-name", 0, "", "policy name for a Policyfile-managed node (requires --policy-group)");
  f.String("policy-group", 0, "", "policy group for a Policyfile-managed node (requires --policy-name)");
  f.String("file", 0, "", "read the full node JSON from this file instead of using flags");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    std::string policyName = cmd.GetString("policy-name"), policyGroup = cmd.GetString("policy-group");
    // The two emptiness tests differ exactly when one value is given without the other. Two empty
    // values pass and mean that no policy was asked for.
    if (policyName.empty() != policyGroup.empty()) {
      return Fail(platform::errors::New("--policy-name and --policy-group must be provided together"));
    }
    // Changed looks at whether the flag was given, not at its value, so even `--environment ""`
    // conflicts with a policy. Both checks come before the client is resolved, so a bad
    // combination sends no request.
    if (!policyName.empty() && (cmd.Changed("run-list") || cmd.Changed("environment"))) {
      return Fail(platform::errors::New(
          "--policy-name/--policy-group cannot be combined with --run-list or --environment (use a "
          "run-list/environment or a Policyfile, not both)"));
    }
    ZARN_TRY(client, resolveClient(cmd));
    api::Node node;
    // The file supplies the starting node and the flags below are laid over it, so this has to
    // come first. Without a file the node starts out default-constructed.
    if (std::string file = cmd.GetString("file"); !file.empty()) {
      ZARN_TRY(fromFile, readJSONFile<api::Node>(file));
      node = std::move(fromFile);
    }
    // The argument wins over any name in the file: a file naming "elsewhere" still creates db01
    // when db01 is the argument.
    node.Name = args[0];
    // An empty environment counts as not given and leaves the file's value in place.
    if (std::string env = cmd.GetString("environment"); !env.empty()) node.Environment = env;
    // Here being given is what counts, so `--run-list ""` replaces the file's list with an empty
    // one. "role[base], ntp," becomes the two entries role[base] and ntp.
    if (cmd.Changed("run-list")) node.RunList = splitEntries({cmd.GetString("run-list")});
    if (!policyName.empty()) {
      node.PolicyName = policyName;
      node.PolicyGroup = policyGroup;
    }
    // The code doesn't look for an existing node first. A name already in use comes back as the
    // server's 409 and ends the command here.
    ZARN_CHECK(client->Nodes.Create(ctx(), node).result());
    return cmd.Out().Write(fmt::format("Created node {}\n", Quote(args[0])));
  };
  return c;
}

std::unique_ptr<Command> newNodeEditCmd() {
  auto c = newCmd("edit <name>", "Edit a node on the server", platform::command::ExactArgs(1),
                  example("Edit web01 in the node form.", "node edit web01"));
  c->Flags().String("file", 0, "", "read the updated node JSON from this file instead of launching the editor");
  // There are two ways through: with --file the node is written without being read, otherwise
  // Modify fetches it and the form edits it.
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    const std::string& name = args[0];
    ZARN_TRY(client, resolveClient(cmd));
    if (std::string file = cmd.GetString("file"); !file.empty()) {
      // The file replaces the node as a whole.
      ZARN_TRY(fromFile, readJSONFile<api::Node>(file));
      // Keeps the update on the node named on the command line, whatever name the file holds.
      fromFile.Name = name;
      // Nothing is compared on this path, so a file equal to the stored node is still sent and
      // reported as updated.
      ZARN_CHECK(client->Nodes.Update(ctx(), fromFile).result());
      return cmd.Out().Write(fmt::format("Updated node {}\n", Quote(name)));
    }
    // Modify runs this on the node it fetched. A failure from the form, such as an aborted edit,
    // is returned through it and no update is sent.
    auto change = [&name](api::Node& node) -> Status {
      ZARN_TRY(edited, nodeForm()(node));
      // Leaving the node untouched makes Modify report no change, which leads to the "unchanged"
      // message and no PUT.
      if (!edited.changed) return {};
      node = std::move(edited.node);
      // The form's result replaces the whole node, so the name is put back to make sure the edit
      // can't rename it.
      node.Name = name;
      return {};
    };
    ZARN_TRY(res, client->Nodes.Modify(ctx(), name, change).result());
    if (!res.Changed) return cmd.Out().Write(fmt::format("Node {} unchanged\n", Quote(name)));
    return cmd.Out().Write(fmt::format("Updated node {}\n", Quote(name)));
  };
  return c;
}

std::unique_ptr<Command> newNodeDeleteCmd() {
  auto c = newCmd("delete <name>", "Delete a node from the server", platform::command::ExactArgs(1),
                  example("Delete web01 from the server.", "node delete web01"));
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(client->Nodes.Delete(ctx(), args[0]).result());
    return cmd.Out().Write(fmt::format("Deleted node {}\n", Quote(args[0])));
  };
  return c;
}

// ---- run lists and tags ----

struct nodeListField {
  // use becomes the subcommand's name, and entry is the placeholder shown after <node> in the
  // usage line.
  std::string use, shortText, entry;
  // Reads the list back from a node, both for `list` and for the message after a change.
  std::function<std::vector<std::string>(const api::Node&)> get;
  // Keyed by verb. newListFieldCmd looks up add, remove and set with at(), which throws if one is
  // missing.
  std::map<std::string, std::function<void(api::Node&, const std::vector<std::string>&)>> change;
  // These two need the same three keys and "list" as well, and are read while the commands are
  // being built.
  std::map<std::string, std::string> help, examples;
  // now and nowEmpty are for a node that changed, same and sameEmpty for one that didn't. The
  // empty forms use {0} alone, as there are no entries to show.
  std::string now, nowEmpty, same, sameEmpty;  // {0}: quoted node name, {1}: entries
};

// Describes the run list for newListFieldCmd. The node's own methods put bare names into recipe
// form, so `set web01 base` stores recipe[base], and adding ntp next to recipe[ntp] yields one
// entry.
nodeListField runListField() {
  nodeListField f;
  f.use = "run-list";
  f.shortText = "List, add, remove, or set a node's run list";
  f.entry = "<entry>";
  // The lambda's return type drops the reference, so callers get a copy that doesn't depend on the
  // node staying alive.
  f.get = [](const api::Node& n) { return n.RunList; };
  f.change["add"] = [](api::Node& n, const std::vector<std::string>& e) { n.AddRunListItems(e); };
  f.change["remove"] = [](api::Node& n, const std::vector<std::string>& e) { n.RemoveRunListItems(e); };
  f.change["set"] = [](api::Node& n, const std::vector<std::string>& e) { n.SetRunList(e); };
  f.help = {{"add", "Append entries to a node's run list"},
            {"remove", "Remove entries from a node's run list"},
            {"set", "Replace a node's run list"},
            {"list", "List a node's run list"}};
  f.examples = {{"add", example("Add the ntp recipe and the web role to web01.", "node run-list add web01 ntp 'role[web]'")},
                {"remove", example("Take the ntp recipe off web01.", "node run-list remove web01 'recipe[ntp]'")},
                {"set", example("Give web01 exactly the base role and the nginx recipe.",
                                "node run-list set web01 'role[base]' nginx")},
                {"list", example("Print web01's run list, one entry per line.", "node run-list list web01")}};
  f.now = "Run list for node {0} is now: {1}\n";
  f.nowEmpty = "Run list for node {0} is now empty\n";
  f.same = "Node {0} already has that run list, so there's nothing to change: {1}\n";
  f.sameEmpty = "Node {0} already has an empty run list, so there's nothing to change\n";
  return f;
}

// Describes tags in the same shape as the run list. Repeats are treated differently by verb: `set
// web01 a a` keeps both, while adding a tag the node already has changes nothing.
nodeListField tagField() {
  nodeListField f;
  f.use = "tag";
  f.shortText = "Add, remove, set, or list a node's tags";
  f.entry = "<tag>";
  f.get = [](const api::Node& n) { return n.Tags(); };
  f.change["add"] = [](api::Node& n, const std::vector<std::string>& e) { n.AddTags(e); };
  f.change["remove"] = [](api::Node& n, const std::vector<std::string>& e) { n.RemoveTags(e); };
  f.change["set"] = [](api::Node& n, const std::vector<std::string>& e) { n.SetTags(e); };
  f.help = {{"add", "Add tags to a node"},
            {"remove", "Remove tags from a node"},
            {"set", "Replace a node's tags"},
            {"list", "List a node's tags"}};
  f.examples = {{"add", example("Tag web01 as a canary in the blue pool.", "node tag add web01 canary,blue")},
                {"remove", example("Take the canary tag off web01.", "node tag remove web01 canary")},
                {"set", example("Replace web01's tags with just blue.", "node tag set web01 blue")},
                {"list", example("Print web01's tags, one per line.", "node tag list web01")}};
  f.now = "Node {0} tags are now: {1}\n";
  f.nowEmpty = "Node {0} now has no tags\n";
  f.same = "Node {0} already has those tags, so there's nothing to change: {1}\n";
  f.sameEmpty = "Node {0} has no tags, so there's nothing to change\n";
  return f;
}

// jsonArray writes [] for an empty list, never null.
template <typename T>
platform::json::Value jsonArray(const std::vector<T>& items) {
  platform::json::Value arr = platform::json::Value::array();
  // Each item is converted by the ToJSON for its type, so one template serves both plain strings
  // and status rows.
  for (const auto& item : items) arr.push_back(ToJSON(item));
  return arr;
}

// Turns one description into a command group. The three changing verbs differ in their map entries
// alone and share a run function; `list` is built apart because it only reads.
std::unique_ptr<Command> newListFieldCmd(const nodeListField& listField) {
  auto group = std::make_unique<Command>(listField.use, listField.shortText);
  for (const char* verb : {"add", "remove", "set"}) {
    auto c = newCmd(std::string(verb) + " <node> " + listField.entry + "...", listField.help.at(verb),
                    platform::command::MinimumNArgs(2), listField.examples.at(verb));
    // listField and verb are captured by value because run is called long after this function's
    // argument and the loop variable are gone.
    c->run = [listField, verb = std::string(verb)](Command& cmd, const std::vector<std::string>& args) -> Status {
      ZARN_TRY(p, newPrinter(cmd));
      ZARN_TRY(client, resolveClient(cmd));
      const std::string& name = args[0];
      // Everything after the node name is an entry. A lone "," satisfies the two-argument minimum
      // but splits into nothing, which is how `set web01 ,` clears a list.
      auto entries = splitEntries(std::vector<std::string>(args.begin() + 1, args.end()));
      auto apply = listField.change.at(verb);
      ZARN_TRY(res, client->Nodes
                        .Modify(ctx(), name,
                                [&](api::Node& node) -> Status {
                                  // Works on the node Modify has just fetched, so entries already
                                  // on the server are taken into account. Modify compares the
                                  // outcome and skips the PUT when nothing changed.
                                  apply(node, entries);
                                  return {};
                                })
                        .result());
      // Taken from the resulting node and not from the arguments, so the output shows entries as
      // they were stored: ntp appears as recipe[ntp].
      auto now = listField.get(res.Node);
      if (p.format() == cli::printer::Format::JSON) return p.Value(jsonArray(now));
      // Whether the node changed picks the pair, and whether the list is now empty picks within
      // it. Removing the last tag gives nowEmpty; removing it again gives sameEmpty.
      const std::string& format = res.Changed ? (now.empty() ? listField.nowEmpty : listField.now)
                                              : (now.empty() ? listField.sameEmpty : listField.same);
      // The format is chosen at run time, so fmt can't check it while compiling and needs the
      // runtime wrapper. The entries are passed even for the empty forms, since fmt ignores unused
      // arguments.
      return cmd.Out().Write(fmt::format(fmt::runtime(format), Quote(name), join(now, ", ")));
    };
    group->AddCommand(std::move(c));
  }
  // Uses Get instead of Modify, so listing can't write to the node.
  auto list = newCmd("list <node>", listField.help.at("list"), platform::command::ExactArgs(1), listField.examples.at("list"));
  list->run = [listField](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(node, client->Nodes.Get(ctx(), args[0]).result());
    return p.List(listField.get(node));
  };
  group->AddCommand(std::move(list));
  return group;
}

// ---- status, environment, policy ----

std::unique_ptr<Command> newNodeStatusCmd() {
  auto c = newCmd("status [query]", "Show nodes and when they last checked in", platform::command::MaximumNArgs(1),
                  example("Show when each web server last checked in, newest first.", "node status 'role:web'"));
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(p, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    // An empty argument means the same as none: the query that matches every node.
    std::string query = args.empty() || args[0].empty() ? "*:*" : args[0];
    // Taken once, before the search, so that all rows measure their age from the same moment
    // however long the results take to arrive.
    auto now = std::chrono::system_clock::now();
    std::vector<nodeStatus> rows;
    for (auto& [node, err] : client->Search.Nodes(ctx(), query)) {
      // One failed result ends the command. Nothing has been written by then, so no partial table
      // appears.
      if (err) return Fail(err);
      rows.push_back(statusRow(node, now));
    }
    // Sorting needs the full set of rows, which is why output waits until the search has finished.
    sortStatus(rows);
    if (p.format() == cli::printer::Format::JSON) return p.Value(jsonArray(rows));
    return cmd.Out().Write(statusTable(rows));
  };
  return c;
}

std::unique_ptr<Command> newNodeEnvironmentSetCmd() {
  auto c = newCmd("environment-set <node> <environment>", "Set a node's environment", platform::command::ExactArgs(2),
                  example("Move web01 into the staging environment.", "node environment-set web01 staging"));
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    const std::string env = args[1];
    // The callback sets one field on the fetched node, so the rest of the node is sent back as it
    // was read.
    ZARN_TRY(res, client->Nodes
                      .Modify(ctx(), args[0],
                              [&](api::Node& node) -> Status {
                                node.Environment = env;
                                return {};
                              })
                      .result());
    // Shown from the resulting node, so setting an empty environment is reported as "_default".
    std::string shown = envOrDefault(res.Node.Environment);
    if (res.Changed) return cmd.Out().Write(fmt::format("Set node {} environment to {}\n", Quote(args[0]), Quote(shown)));
    return cmd.Out().Write(fmt::format("Node {} is already in environment {}, so there's nothing to change\n",
                                       Quote(args[0]), Quote(shown)));
  };
  return c;
}

std::unique_ptr<Command> newNodePolicySetCmd() {
  auto c = newCmd("policy-set <node> <policy-group> <policy-name>", "Set a node's policy group and policy name",
                  platform::command::ExactArgs(3),
                  example("Put web01 on the webserver policy in the prod policy group.",
                          "node policy-set web01 prod webserver"));
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    // The group comes first on the command line and the policy second, the reverse of the order in
    // the messages below.
    const std::string group = args[1], policy = args[2];
    // Both fields are set in one callback and so reach the server in one update. Changed is true
    // when either of them differs. The run list and environment are left alone.
    ZARN_TRY(res, client->Nodes
                      .Modify(ctx(), args[0],
                              [&](api::Node& node) -> Status {
                                node.PolicyGroup = group;
                                node.PolicyName = policy;
                                return {};
                              })
                      .result());
    if (res.Changed) {
      return cmd.Out().Write(
          fmt::format("Set node {} to policy {} in group {}\n", Quote(args[0]), Quote(policy), Quote(group)));
    }
    return cmd.Out().Write(fmt::format("Node {} already uses policy {} in group {}, so there's nothing to change\n",
                                       Quote(args[0]), Quote(policy), Quote(group)));
  };
  return c;
}

}  // namespace

// ---- pieces shared with tests ----

std::vector<std::string> splitEntries(const std::vector<std::string>& args) {
  // Entries keep the order of the arguments, and repeats are kept too; dealing with duplicates is
  // left to the node's methods.
  std::vector<std::string> out;
  for (const auto& arg : args) {
    size_t start = 0;
    while (true) {
      size_t comma = arg.find(',', start);
      // Without a further comma the piece runs to the end of the argument. "role[base], ntp,"
      // gives "role[base]", then " ntp" trimmed to "ntp", then an empty last piece.
      std::string piece = trim(arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      // Tested after the piece is stored, so the text behind the last comma, or an argument with
      // no comma, isn't lost.
      if (comma == std::string::npos) break;
      // After a trailing comma start equals the argument's length. substr accepts that position
      // and returns an empty string, so the loop ends normally: "ntp," has its comma at 3 and
      // restarts at 4.
      start = comma + 1;
    }
  }
  return out;
}

std::string showText(const api::Node& node, const std::function<std::string(const std::string&)>& heading) {
  platform::tabwriter::Table t;
  std::string platformName = node.AttributeScalar("platform").value_or("");
  std::string version = node.AttributeScalar("platform_version").value_or("");
  if (!platformName.empty()) t.Row({"Platform", platformName});
  if (!version.empty()) t.Row({"Platform Version", version});
  t.Row({"Run List", node.RunList.empty() ? "(none)" : join(node.RunList, ", ")});
  t.Row({"Environment", envOrDefault(node.Environment)});
  if (!node.PolicyName.empty()) t.Row({"Policy Name", node.PolicyName});
  if (!node.PolicyGroup.empty()) t.Row({"Policy Group", node.PolicyGroup});
  return heading(node.Name) + "\n" + t.String();
}

std::string relativeCheckin(const std::optional<api::CheckinTime>& at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!at) return "never";
  // Both sides are durations since the epoch, so the subtraction doesn't depend on the two time
  // points having the same type.
  auto elapsed = duration_cast<nanoseconds>(now.time_since_epoch()) - at->time_since_epoch();
  // A check-in later than now, as when the node's clock runs ahead, reads "0s ago" instead of a
  // negative age.
  if (elapsed < nanoseconds::zero()) elapsed = nanoseconds::zero();
  // Each unit is cut off, not rounded: 432 seconds is "7m ago" and 3599 seconds is "59m ago".
  long long secs = duration_cast<seconds>(elapsed).count();
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  long long hours = secs / 3600;
  // Days come from whole hours: 90000 seconds is 25 hours and prints "1d ago", while 86399 seconds
  // is still "23h ago".
  if (secs >= 86400) return fmt::format("{}d ago", hours / 24);
  return fmt::format("{}h ago", hours);
}

nodeStatus statusRow(const api::Node& node, std::chrono::system_clock::time_point now) {
  nodeStatus row;
  row.Name = node.Name;
  auto at = node.LastCheckin();
  // Uses the caller's now, so rows made with the same value can be compared with each other.
  row.CheckinAgo = relativeCheckin(at, now);
  row.Platform = node.AttributeScalar("platform").value_or("");
  row.PlatformVersion = node.AttributeScalar("platform_version").value_or("");
  row.FQDN = node.AttributeScalar("fqdn").value_or("");
  row.IPAddress = node.AttributeScalar("ipaddress").value_or("");
  // Without a check-in VumaTime stays 0, which sorts the row last and leaves the field out of the
  // JSON.
  if (at) {
    // whole seconds and fraction apart, so 1699999990.25 prints as it was sent
    auto since = at->time_since_epoch();
    // The cast drops the fraction, which the next step adds back. Dividing by 1e9 relies on since
    // counting nanoseconds: 250000000 left over becomes 0.25.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    row.VumaTime = static_cast<double>(whole.count()) +
                   static_cast<double>((since - whole).count()) / 1e9;
  }
  return row;
}

void sortStatus(std::vector<nodeStatus>& rows) {
  // The comparison has to stay strict, since >= would call equal rows ordered both ways, which
  // std::stable_sort doesn't allow. Rows without a check-in hold 0 and end up last in search
  // order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const nodeStatus& a, const nodeStatus& b) { return a.VumaTime > b.VumaTime; });
}

std::string statusTable(const std::vector<nodeStatus>& rows) {
  platform::tabwriter::Table t;
  for (const auto& r : rows) {
    std::string platformText = r.Platform;
    // The blank goes in only between two values: "ubuntu" and "22.04" give "ubuntu 22.04", and a
    // version alone has no blank in front.
    if (!r.PlatformVersion.empty()) platformText += (platformText.empty() ? "" : " ") + r.PlatformVersion;
    t.Row({r.Name, r.CheckinAgo, platformText, r.FQDN, r.IPAddress});
  }
  // Empty cells keep the columns aligned; the blanks they leave at a row's end are dropped,
  // as trailing cells are not padded.
  std::string out;
  // Blanks are removed from out when a newline arrives. The removal stops at the previous line's
  // newline, so one row can't eat into the one before it.
  for (char c : t.String()) {
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out.push_back(c);
  }
  return out;
}

// Returns a reference to one function shared by the whole process. Assigning to it replaces the
// form for every later `node edit`, so a test that does so should put the old one back.
NodeFormFunc& nodeForm() {
  static NodeFormFunc form = [](const api::Node& node) -> Result<NodeFormResult> {
    // An error from the form, including an aborted edit, is passed on to the caller unchanged.
    ZARN_TRY(edited, cli::nodeedit::Run(node));
    return NodeFormResult{std::move(edited.node), edited.changed};
  };
  return form;
}

// Each subcommand is handed over as a unique_ptr, so the group owns it and the caller owns the
// whole tree through the one returned.
std::unique_ptr<Command> newNodeCmd() {
  auto node = std::make_unique<Command>("node", "Manage nodes on the Zarn Server");
  node->AddCommand(newNodeListCmd());
  node->AddCommand(newNodeShowCmd());
  node->AddCommand(newNodeCreateCmd());
  node->AddCommand(newNodeEditCmd());
  node->AddCommand(newNodeDeleteCmd());
  // The description is a temporary. The commands built from it hold their own copies, so it may go
  // away after this call.
  node->AddCommand(newListFieldCmd(runListField()));
  node->AddCommand(newListFieldCmd(tagField()));
  node->AddCommand(newNodeStatusCmd());
  node->AddCommand(newNodeEnvironmentSetCmd());
  node->AddCommand(newNodePolicySetCmd());
  node->AddCommand(newNodeSSHCmd());
  node->AddCommand(newNodeBootstrapCmd());
  node->AddCommand(newACLCmd(objectACLScope("node", "nodes")));
  return node;
}

}  // namespace zarn::cmd
