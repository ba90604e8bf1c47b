// zarn role: list, show, create, edit and delete roles.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Quote;

// The shared builders supply list, show, edit, delete and acl, and here they receive just the
// role-specific API calls as lambdas. The create verb is assembled by hand, because it merges a
// file, a flag and an argument into one role.
std::unique_ptr<Command> newRoleCmd() {
  auto g = std::make_unique<Command>("role", "Manage roles on the Zarn Server");

  g->AddCommand(newListCmd("list", "List roles on the server", "List every role on the server.\nzarn role list",
                           collectionNames([](api::Client& c, const api::Context& ctx) { return c.Roles.List(ctx); })));

  g->AddCommand(newShowCmd("show <name>", "Show a role", "Print the web role as JSON.\nzarn role show web",
                           [](api::Client& c, const std::string& name) {
                             return asJSON(c.Roles.Get(commandContext(), name));
                           }));

  auto create = std::make_unique<Command>("create <name>", "Create a role on the server");
  create->example = "Create a role with a description.\nzarn role create web -d \"Web servers\"";
  create->args = platform::command::ExactArgs(1);
  create->Flags().String("description", 'd', "", "human-readable description for the new role");
  create->Flags().String("file", 0, "", "read the full role JSON from this file instead of using flags");
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::Role role;
    role.Name = args[0];
    if (std::string file = cmd.GetString("file"); !file.empty()) {
      ZARN_TRY(read, readJSONFile<api::Role>(file));
      role = std::move(read);
      // The move above replaced the whole struct, name included, so the argument has to be put
      // back. With "create web" and a file that names db, the role sent is web.
      role.Name = args[0];
    }
    // Applied after the file, so a given -d beats the file's description. An empty value counts as
    // not given: -d "" keeps what the file says.
    if (std::string d = cmd.GetString("description"); !d.empty()) role.Description = d;
    // A failed request returns from here, so the "Created" line is written only once the server
    // has accepted the role.
    ZARN_CHECK(done(client->Roles.Create(commandContext(), role)));
    return cmd.Out().Write("Created role " + Quote(args[0]) + "\n");
  };
  g->AddCommand(std::move(create));

  // The three callbacks fetch the current role, force its name to the argument and send the
  // update. Forcing the name lets an edit file omit it or carry another one.
  g->AddCommand(newEditCmd(EditVerb<api::Role>{
      "edit <name>", "Edit a role on the server", "Edit the web role in the terminal editor.\nzarn role edit web",
      "read the updated role JSON from this file instead of launching the editor", "role", "Role",
      [](api::Client& c, const std::string& name) { return c.Roles.Get(commandContext(), name).result(); },
      [](api::Role& r, const std::string& name) { r.Name = name; },
      [](api::Client& c, const api::Role& r) { return done(c.Roles.Update(commandContext(), r)); }}));

  g->AddCommand(newDeleteCmd("delete <name>", "Delete a role from the server", "Delete the web role.\nzarn role delete web",
                             "role", [](api::Client& c, const std::string& name) {
                               return done(c.Roles.Delete(commandContext(), name));
                             }));
  g->AddCommand(newACLCmd(objectACLScope("role", "roles")));
  return g;
}

}  // namespace zarn::cmd
