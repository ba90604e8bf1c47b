// zarn org: organisations (server root), and the members and invitations of the
// organisation the current profile points at.
#include <algorithm>

#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Is;
using platform::errors::Quote;

namespace {

// The full list is tried first and the user's own organisations are only a fallback for a
// forbidden answer, so no check of the identity is needed beforehand.
std::unique_ptr<Command> newOrgListCmd() {
  auto c = std::make_unique<Command>("list", "List organizations on the server");
  c->longText =
      "List organizations on the server.\n\n"
      "Listing every organization needs a pivotal (superuser) identity. With any other identity, zarn lists the\n"
      "organizations your own user belongs to instead, and says so on stderr.";
  c->example = "List the organizations on the server.\nzarn org list";
  c->args = platform::command::NoArgs();
  // The callback runs after this function has returned, so it captures nothing and takes all it
  // needs from cmd. The printer comes before the client, so a bad --format fails before any
  // request is sent.
  c->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    // Capturing by reference is fine here: listNames hands back its result before client goes out
    // of scope.
    auto all = listNames(commandContext(), [&](const api::Context& ctx) { return client->Orgs.List(ctx); });
    if (all) return printer.List(*all);
    // Only a refusal leads to the fallback. Any other error, such as a failed connection, ends the
    // command here, so a shorter list never hides it.
    if (!Is(all.error(), api::ErrForbidden)) return Fail(all.error());
    // The profile's client name doubles as the user name in this lookup.
    auto mine = client->Associations.ListUserOrgs(commandContext(), client->ClientName());
    // When the fallback fails too, the first error is returned and mine.err is dropped, so the
    // user sees why the full list was denied.
    if (mine.err) return Fail(all.error());
    std::vector<std::string> names;
    for (const auto& o : mine.value) names.push_back(o.Name);
    std::sort(names.begin(), names.end());
    // The notice goes to stderr so that stdout holds just the list, which a script can read in
    // either format. It is written before the list, and if that write fails no names are printed.
    ZARN_CHECK(cmd.Err().Write(fmt::format(
        "You can't list every organization on this server, so here are the ones {} belongs to.\n",
        Quote(client->ClientName()))));
    return printer.List(names);
  };
  return c;
}

std::unique_ptr<Command> newOrgCreateCmd() {
  auto c = std::make_unique<Command>("create <shortname> <fullname>", "Create an organization on the server");
  c->longText =
      "Create an organization on the server.\n\n"
      "This hits the server root (/organizations), so it needs a pivotal (superuser) identity. The server\n"
      "provisions a validator client for the new organization and returns its private key exactly once;\n"
      "--filename writes it straight to disk.";
  c->example = "Create an organization and save its validator key.\nzarn org create acme \"Acme Corporation\" -f acme-validator.pem";
  // The callback reads args[0] and args[1] without a check and relies on this count. A full name
  // with spaces has to be quoted in the shell to arrive as one argument.
  c->args = platform::command::ExactArgs(2);
  c->Flags().String("filename", 'f', "", "write the generated validator private key to this file instead of stdout");
  c->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::Org org;
    org.Name = args[0];
    org.FullName = args[1];
    // From here on the organisation exists on the server. An error in the output step below fails
    // the command but doesn't undo the creation.
    ZARN_TRY(made, client->Orgs.Create(commandContext(), org).result());
    // Three outcomes: without a key in the answer, the headline alone on stdout; with --filename,
    // the key in that file and the headline naming it; otherwise the key on stdout, with headline
    // and warning on stderr, so redirecting stdout saves a clean PEM.
    return emitPrivateKey(cmd, "Created organization " + Quote(args[0]), "validator key", made.PrivateKey,
                          cmd.GetString("filename"));
  };
  return c;
}

// The group has no callback of its own. list comes from the shared builder, while add and remove
// are written out because their messages also name the organisation.
std::unique_ptr<Command> newOrgMemberCmd() {
  auto g = std::make_unique<Command>("member", "List, add, or remove members of the current org");

  g->AddCommand(newListCmd("list", "List members of the current org",
                           "List the users of the organization your profile points at.\nzarn org member list",
                           [](api::Client& c) -> Result<std::vector<std::string>> {
                             ZARN_TRY(names, c.Associations.ListMembers(commandContext()).result());
                             // newListCmd passes names to the printer as it gets them, so this
                             // callback does the sorting that collectionNames does for name-to-URL
                             // collections.
                             std::sort(names.begin(), names.end());
                             return names;
                           }));

  auto add = std::make_unique<Command>("add <user>", "Add a user to the current org");
  add->longText =
      "Add a user to the current org.\n\n"
      "This is a superuser operation. Without a pivotal identity, send the user an invitation with\n"
      "`zarn org invite create` instead.";
  add->example = "Add the user alice to the organization your profile points at.\nzarn org member add alice";
  add->args = platform::command::ExactArgs(1);
  add->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    // done drops the reply and keeps its error, and ZARN_CHECK returns on that error, so "Added"
    // is printed only after the server accepted the change.
    ZARN_CHECK(done(client->Associations.AddMember(commandContext(), args[0])));
    return cmd.Out().Write(fmt::format("Added {} to organization {}\n", Quote(args[0]), Quote(client->Org())));
  };
  // Moving hands the command to the group, so its texts, args and run must all be set before this
  // line; add can't be used after it.
  g->AddCommand(std::move(add));

  auto remove = std::make_unique<Command>("remove <user>", "Remove a user from the current org");
  remove->example = "Remove the user alice from the organization your profile points at.\nzarn org member remove alice";
  remove->args = platform::command::ExactArgs(1);
  remove->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(done(client->Associations.RemoveMember(commandContext(), args[0])));
    return cmd.Out().Write(fmt::format("Removed {} from organization {}\n", Quote(args[0]), Quote(client->Org())));
  };
  g->AddCommand(std::move(remove));
  return g;
}

std::unique_ptr<Command> newOrgInviteCmd() {
  auto g = std::make_unique<Command>("invite", "List, create, or rescind invitations for the current org");

  auto list = std::make_unique<Command>("list", "List pending invitations for the current org");
  list->example = "Show the pending invitations and their ids.\nzarn org invite list";
  list->args = platform::command::NoArgs();
  list->run = [](Command& cmd, const std::vector<std::string>&) -> Status {
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(invites, client->Associations.ListInvites(commandContext()).result());
    // Starting from an explicit array makes an empty list of invitations print as an empty array.
    // The records keep the order the server gave them.
    platform::json::Value arr = platform::json::Value::array();
    // Whole records are printed rather than names, since rescind needs the id of an invitation.
    for (const auto& inv : invites) arr.push_back(platform::json::ToJSON(inv));
    return printer.Value(arr);
  };
  g->AddCommand(std::move(list));

  auto create = std::make_unique<Command>("create <user>", "Invite a user to the current org");
  create->example = "Invite the user alice to the organization your profile points at.\nzarn org invite create alice";
  create->args = platform::command::ExactArgs(1);
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(done(client->Associations.Invite(commandContext(), args[0])));
    return cmd.Out().Write(fmt::format("Invited {} to organization {}\n", Quote(args[0]), Quote(client->Org())));
  };
  g->AddCommand(std::move(create));

  auto rescind = std::make_unique<Command>("rescind <id>", "Cancel a pending invitation for the current org");
  rescind->longText =
      "Cancel a pending invitation for the current org.\n\n"
      "`zarn org invite list` shows the ids of the pending invitations.";
  rescind->example = "Cancel an invitation by its id.\nzarn org invite rescind 1a2b3c";
  rescind->args = platform::command::ExactArgs(1);
  rescind->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    // The argument is an invitation id, not a user name as in create, and it goes to the server as
    // typed.
    ZARN_CHECK(done(client->Associations.RescindInvite(commandContext(), args[0])));
    return cmd.Out().Write("Rescinded invitation " + Quote(args[0]) + "\n");
  };
  g->AddCommand(std::move(rescind));
  return g;
}

}  // namespace

// show, edit and delete come from the shared builders, which handle the arguments, the client and
// the output; the lambdas here supply only the API calls. list and create have their own builders
// for the fallback and the validator key.
std::unique_ptr<Command> newOrgCmd() {
  auto g = std::make_unique<Command>("org", "Manage organizations on the Zarn Server");
  g->longText =
      "Manage organizations on the Zarn Server.\n\n"
      "list, show, create, edit and delete talk to the server root (/organizations), so they need a pivotal\n"
      "(superuser) identity: the kind of account that signs the server's own administrative requests.\n\n"
      "member and invite act on whichever organization the current profile's server URL points at. To reach\n"
      "another organization, switch profiles with --profile.";

  g->AddCommand(newOrgListCmd());

  auto show = newShowCmd("show <org>", "Show an organization", "Print the acme organization as JSON.\nzarn org show acme",
                         [](api::Client& c, const std::string& name) {
                           // asJSON passes a failed call on as the error, so a record is printed
                           // only when the call succeeded.
                           return asJSON(c.Orgs.Get(commandContext(), name));
                         });
  // The shared builders take no long text, so it is set on the returned command, before the move
  // into the group.
  show->longText = "Show an organization.\n\nThis hits the server root (/organizations/<org>), so it needs a pivotal identity.";
  g->AddCommand(std::move(show));

  g->AddCommand(newOrgCreateCmd());

  // The fields are filled by position, and the first six are all strings, so a swapped pair would
  // still compile. The two nouns differ in case because one sits inside "Updated organization ..."
  // and the other opens "Organization ... unchanged". The name setter makes the argument win:
  // `zarn org edit acme --file f.json` updates acme even if the JSON names beta. With --file, the
  // fetch callback isn't called.
  auto edit = newEditCmd(EditVerb<api::Org>{
      "edit <org>", "Edit an organization on the server",
      "Edit the acme organization in the terminal editor.\nzarn org edit acme",
      "read the updated org JSON from this file instead of launching the editor", "organization", "Organization",
      [](api::Client& c, const std::string& name) { return c.Orgs.Get(commandContext(), name).result(); },
      [](api::Org& o, const std::string& name) { o.Name = name; },
      [](api::Client& c, const api::Org& o) { return done(c.Orgs.Update(commandContext(), o)); }});
  edit->longText = "Edit an organization on the server.\n\nThis hits the server root (/organizations/<org>), so it needs a pivotal identity.";
  g->AddCommand(std::move(edit));

  // Deletes without a prompt. The noun goes into the line "Deleted organization ...", printed once
  // the call has succeeded.
  auto del = newDeleteCmd("delete <org>", "Delete an organization from the server",
                          "Delete the acme organization.\nzarn org delete acme", "organization",
                          [](api::Client& c, const std::string& name) {
                            return done(c.Orgs.Delete(commandContext(), name));
                          });
  del->longText = "Delete an organization from the server.\n\nThis hits the server root (/organizations/<org>), so it needs a pivotal identity.";
  g->AddCommand(std::move(del));

  g->AddCommand(newOrgMemberCmd());
  g->AddCommand(newOrgInviteCmd());
  g->AddCommand(newACLCmd(orgACLScope()));
  return g;
}

}  // namespace zarn::cmd
