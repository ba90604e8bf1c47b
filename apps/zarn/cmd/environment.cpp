// zarn environment: list, show, create, edit and delete environments.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Quote;

// The group takes ownership of its subcommands, since each is passed to AddCommand as a
// unique_ptr. The create command is put together by hand, as it merges a file with a flag; list,
// show, edit and delete come from shared builders that get callbacks for the server calls.
std::unique_ptr<Command> newEnvironmentCmd() {
  auto g = std::make_unique<Command>("environment", "Manage environments on the Zarn Server");

  g->AddCommand(newListCmd("list", "List environments on the server",
                           "List every environment on the server.\nzarn environment list",
                           collectionNames([](api::Client& c, const api::Context& ctx) { return c.Environments.List(ctx); })));

  g->AddCommand(newShowCmd("show <name>", "Show an environment",
                           "Print the production environment as JSON.\nzarn environment show production",
                           [](api::Client& c, const std::string& name) {
                             return asJSON(c.Environments.Get(commandContext(), name));
                           }));

  auto create = std::make_unique<Command>("create <name>", "Create an environment on the server");
  create->example = "Create an environment with a description.\nzarn environment create staging -d \"Staging systems\"";
  create->args = platform::command::ExactArgs(1);
  create->Flags().String("description", 'd', "", "human-readable description for the new environment");
  create->Flags().String("file", 0, "", "read the full environment JSON from this file instead of using flags");
  // The client is resolved before the file is read, so a profile problem is reported ahead of a
  // bad file, and nothing has been sent when either step fails.
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::Environment env;
    env.Name = args[0];
    // The parsed file replaces the whole struct, including the name set just above, which is why
    // the name is set again. With `create staging --file env.json` and "name":"dev" in the file,
    // the request still carries staging, matching the confirmation line.
    if (std::string file = cmd.GetString("file"); !file.empty()) {
      ZARN_TRY(read, readJSONFile<api::Environment>(file));
      env = std::move(read);
      env.Name = args[0];
    }
    // Applied after the file, so -d wins over the file's description. An empty value counts as not
    // given and leaves the file's text in place.
    if (std::string d = cmd.GetString("description"); !d.empty()) env.Description = d;
    ZARN_CHECK(done(client->Environments.Create(commandContext(), env)));
    return cmd.Out().Write("Created environment " + Quote(args[0]) + "\n");
  };
  g->AddCommand(std::move(create));

  // The three callbacks fetch the object, put the command-line name back into the edited copy, and
  // send it. Without the second, a name changed in the JSON would aim the update at another
  // environment.
  g->AddCommand(newEditCmd(EditVerb<api::Environment>{
      "edit <name>", "Edit an environment on the server",
      "Edit the production environment in the terminal editor.\nzarn environment edit production",
      "read the updated environment JSON from this file instead of launching the editor", "environment", "Environment",
      [](api::Client& c, const std::string& name) { return c.Environments.Get(commandContext(), name).result(); },
      [](api::Environment& r, const std::string& name) { r.Name = name; },
      [](api::Client& c, const api::Environment& r) { return done(c.Environments.Update(commandContext(), r)); }}));

  g->AddCommand(newDeleteCmd("delete <name>", "Delete an environment from the server",
                             "Delete the staging environment.\nzarn environment delete staging",
                             "environment", [](api::Client& c, const std::string& name) {
                               return done(c.Environments.Delete(commandContext(), name));
                             }));
  g->AddCommand(newACLCmd(objectACLScope("environment", "environments")));
  return g;
}

}  // namespace zarn::cmd
