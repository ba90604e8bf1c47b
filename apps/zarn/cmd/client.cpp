// zarn client: the organisation's API clients, their re-registration and their keys.
#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Quote;

std::unique_ptr<Command> newClientCmd() {
  auto g = std::make_unique<Command>("client", "Manage API clients on the Zarn Server");

  g->AddCommand(newListCmd("list", "List API clients on the server",
                           "List every API client of the organization.\nzarn client list",
                           collectionNames([](api::Client& c, const api::Context& ctx) { return c.Clients.List(ctx); })));

  g->AddCommand(newShowCmd("show <name>", "Show an API client", "Print the worker-01 client as JSON.\nzarn client show worker-01",
                           [](api::Client& c, const std::string& name) {
                             return asJSON(c.Clients.Get(commandContext(), name));
                           }));

  auto create = std::make_unique<Command>("create <name>", "Create an API client on the server");
  create->example = "Create a client and save the key the server makes for it.\nzarn client create worker-01 -f worker-01.pem";
  create->args = platform::command::ExactArgs(1);
  create->Flags().Bool("validator", 0, false, "create a validator client");
  create->Flags().String("key-file", 'f', "", "write the generated private key to this file instead of stdout");
  create->Flags().String("public-key", 0, "", "path to a PEM public key; the server will not generate a key pair");
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::APIClient c;
    c.Name = args[0];
    c.Validator = cmd.GetBool("validator");
    if (std::string pub = cmd.GetString("public-key"); !pub.empty()) {
      ZARN_TRY(text, readPublicKey(pub));
      c.PublicKey = std::move(text);
    }
    ZARN_TRY(made, client->Clients.Create(commandContext(), c).result());
    return emitPrivateKey(cmd, "Created client " + Quote(args[0]), "key", made.HuloKey.PrivateKey,
                          cmd.GetString("key-file"));
  };
  g->AddCommand(std::move(create));

  g->AddCommand(newEditCmd(EditVerb<api::APIClient>{
      "edit <name>", "Edit an API client on the server",
      "Edit the worker-01 client in the terminal editor.\nzarn client edit worker-01",
      "read the updated client JSON from this file instead of launching the form", "client", "Client",
      [](api::Client& c, const std::string& name) { return c.Clients.Get(commandContext(), name).result(); },
      [](api::APIClient& r, const std::string& name) { r.Name = name; },
      // Only the name and the validator flag go to the server.
      [](api::Client& c, const api::APIClient& r) { return done(c.Clients.Update(commandContext(), r)); }}));

  g->AddCommand(newDeleteCmd("delete <name>", "Delete an API client from the server",
                             "Delete the worker-01 client.\nzarn client delete worker-01", "client",
                             [](api::Client& c, const std::string& name) {
                               return done(c.Clients.Delete(commandContext(), name));
                             }));

  auto rereg = std::make_unique<Command>("reregister <name>", "Regenerate a client's default key, invalidating the old one");
  rereg->example = "Give worker-01 a new default key and save it.\nzarn client reregister worker-01 -f worker-01.pem";
  rereg->args = platform::command::ExactArgs(1);
  rereg->Flags().String("key-file", 'f', "", "write the new private key to this file instead of stdout");
  rereg->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(key, client->Clients.Reregister(commandContext(), args[0]).result());
    if (key.PrivateKey.empty()) {
      return Failf("zarn: server returned no private key when reregistering {}", Quote(args[0]));
    }
    return emitPrivateKey(cmd, "Reregistered client " + Quote(args[0]), "key", key.PrivateKey,
                          cmd.GetString("key-file"));
  };
  g->AddCommand(std::move(rereg));

  g->AddCommand(newKeyCmd(keyOwner{"client", "worker-01", [](api::Client& c, const std::string& owner) {
                                     return c.Keys.Client(owner);
                                   }}));
  g->AddCommand(newACLCmd(objectACLScope("client", "clients")));
  return g;
}

}  // namespace zarn::cmd
