// zarn group: the organisation's groups and their members.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Quote;

namespace {

// The separator goes in front of each name once out has text: {"bob", "carol"} gives "bob, carol",
// and an empty list gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// memberPhrase says where names stand: "is already in", "weren't in", ...
std::string memberPhrase(bool add, bool past, bool several) {
  // The phrase describes names that needed no change, so it depends on the direction: adding finds
  // them already in, removing finds them not in. For example, (false, true, false) gives "wasn't
  // in".
  if (add) {
    if (past) return several ? "were already in" : "was already in";
    return several ? "are already in" : "is already in";
  }
  if (past) return several ? "weren't in" : "wasn't in";
  return several ? "aren't in" : "isn't in";
}

// Builds both verbs from one body. The lambda captures add by value because it runs after this
// function has returned.
std::unique_ptr<Command> newMemberChangeCmd(bool add) {
  auto c = std::make_unique<Command>(add ? "add <group> <name>..." : "remove <group> <name>...",
                                     add ? "Add actors to a group" : "Remove actors from a group");
  c->example = add ? "Add two users to the admins group.\nzarn group member add admins alice bob"
                   : "Take the client worker-01 out of the deployers group.\n"
                     "zarn group member remove deployers worker-01 --type client";
  // One group and at least one name, so the list of names built from the second argument on is
  // never empty.
  c->args = platform::command::MinimumNArgs(2);
  c->Flags().String("type", 0, "user", "actor type to change: user, client, or group");
  c->run = [add](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The type is checked before a client is made, so a wrong word fails without any request. One
    // type covers all names in the call; users and clients need separate runs.
    std::string typeFlag = cmd.GetString("type");
    auto kind = api::ParseMemberKind(typeFlag);
    if (!kind) return Failf("{} isn't a member type we know. Use --type user, client, or group", Quote(typeFlag));
    ZARN_TRY(client, resolveClient(cmd));
    const std::string& group = args[0];
    std::vector<std::string> names(args.begin() + 1, args.end());
    // The result sorts the names into three lists: Changed went through, Unchanged already stood
    // as asked, and Dropped did not take effect on the server.
    auto outcome = add ? client->Groups.AddMembers(commandContext(), group, *kind, names)
                       : client->Groups.RemoveMembers(commandContext(), group, *kind, names);
    ZARN_TRY(change, std::move(outcome).result());

    // Dropped must be empty too. If bob is a member and the call adds bob and ghost, nothing
    // changed, yet the command has to go on to the failure below and not report success.
    if (change.Changed.empty() && change.Dropped.empty()) {
      return cmd.Out().Write(fmt::format("No change: {} {} group {}.\n", joinNames(change.Unchanged),
                                         memberPhrase(add, false, change.Unchanged.size() > 1), Quote(group)));
    }
    // Written before Dropped is looked at, so a partial change is told even though the command
    // then fails. Adding carol and ghost prints "Added carol to group ..." on stdout, then ends
    // with the error about ghost.
    if (!change.Changed.empty()) {
      std::string suffix;
      if (!change.Unchanged.empty()) {
        // Past tense, as the sentence reports a finished change: adding bob, carol and dave when
        // bob is a member gives "Added carol, dave to group "admins" (bob was already in it)".
        suffix = fmt::format(" ({} {} it)", joinNames(change.Unchanged),
                             memberPhrase(add, true, change.Unchanged.size() > 1));
      }
      ZARN_CHECK(cmd.Out().Write(fmt::format("{} {} {} group {}{}\n", add ? "Added" : "Removed",
                                             joinNames(change.Changed), add ? "to" : "from", Quote(group), suffix)));
    }
    // One dropped name is enough to fail the command. The advice differs by direction: a failed
    // add points to a name that may not exist, a failed removal to someone adding it back.
    if (!change.Dropped.empty()) {
      if (add) {
        return Failf("the server didn't add {} to group {}. Check that a {} by that name exists in this organization",
                     joinNames(change.Dropped), Quote(group), *kind);
      }
      return Failf(
          "the server still lists {} in group {} after the removal. Someone may have added it back at the same time; "
          "run `zarn group show {}` to check",
          joinNames(change.Dropped), Quote(group), group);
    }
    return {};
  };
  return c;
}

}  // namespace

// Member changes sit one level deeper than the other verbs, as `group member add` and `group
// member remove`, both made by newMemberChangeCmd.
std::unique_ptr<Command> newGroupCmd() {
  auto g = std::make_unique<Command>("group", "Manage groups on the Zarn Server");

  g->AddCommand(newListCmd("list", "List groups on the server", "List every group of the organization.\nzarn group list",
                           collectionNames([](api::Client& c, const api::Context& ctx) { return c.Groups.List(ctx); })));

  g->AddCommand(newShowCmd("show <name>", "Show a group's members",
                           "Print the admins group and its members as JSON.\nzarn group show admins",
                           [](api::Client& c, const std::string& name) {
                             return asJSON(c.Groups.Get(commandContext(), name));
                           }));

  auto create = std::make_unique<Command>("create <name>", "Create a group on the server");
  create->example = "Create an empty group.\nzarn group create deployers";
  create->args = platform::command::ExactArgs(1);
  // Sends the name alone; members are added afterwards with `group member add` or `group edit`.
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(done(client->Groups.Create(commandContext(), args[0])));
    return cmd.Out().Write("Created group " + Quote(args[0]) + "\n");
  };
  g->AddCommand(std::move(create));

  // The name is put back after editing, so a file that says "name":"other" still updates the group
  // named on the command line. The lists in the edited JSON are sent as they stand, so members
  // left out of it are removed.
  g->AddCommand(newEditCmd(EditVerb<api::Group>{
      "edit <name>", "Edit a group's members on the server",
      "Edit the members of the admins group in the terminal editor.\nzarn group edit admins",
      "read the updated group JSON from this file instead of launching the editor", "group", "Group",
      [](api::Client& c, const std::string& name) { return c.Groups.Get(commandContext(), name).result(); },
      [](api::Group& gr, const std::string& name) { gr.Name = name; },
      [](api::Client& c, const api::Group& gr) { return done(c.Groups.Update(commandContext(), gr)); }}));

  g->AddCommand(newDeleteCmd("delete <name>", "Delete a group from the server",
                             "Delete the deployers group.\nzarn group delete deployers", "group",
                             [](api::Client& c, const std::string& name) {
                               return done(c.Groups.Delete(commandContext(), name));
                             }));

  auto member = std::make_unique<Command>("member", "Add or remove members of a group");
  member->AddCommand(newMemberChangeCmd(true));
  member->AddCommand(newMemberChangeCmd(false));
  g->AddCommand(std::move(member));
  g->AddCommand(newACLCmd(objectACLScope("group", "groups")));
  return g;
}

}  // namespace zarn::cmd
