// The key subgroup of clients and users: list, show, create, edit and delete an owner's
// public keys.
#include <algorithm>

#include "apps/zarn/cmd/objects.h"

namespace zarn::cmd {

using platform::errors::Quote;

// Builds one command tree per kind of owner. The noun fills the usage texts, and owner.scope turns
// a client and an owner name into that owner's key endpoint. The handlers copy owner because they
// run after this call has returned, when the reference may be gone; noun and sample are used just
// while building.
std::unique_ptr<Command> newKeyCmd(const keyOwner& owner) {
  const std::string& noun = owner.noun;
  const std::string& sample = owner.sample;
  auto g = std::make_unique<Command>("key", "Manage a " + noun + "'s public keys");
  // The leading space is part of the text, so these can be joined straight onto a verb.
  const std::string ownerArg = " <" + noun + ">";
  const std::string keyArgs = ownerArg + " <key-name>";

  auto list = std::make_unique<Command>("list" + ownerArg, "List a " + noun + "'s keys");
  list->example = "List the keys of " + noun + " " + sample + ".\nzarn " + noun + " key list " + sample;
  list->args = platform::command::ExactArgs(1);
  list->run = [owner](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The printer comes first, so a printer that can't be made ends the command before credentials
    // are read or a request is sent.
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(keys, owner.scope(*client, args[0]).List(commandContext()).result());
    std::vector<std::string> names;
    for (const auto& k : keys) names.push_back(k.Name);
    // Sorted here because the entries carry their name in a field, while listNames expects map
    // pairs. The order printed doesn't depend on the server's.
    std::sort(names.begin(), names.end());
    return printer.List(names);
  };
  // The move leaves list null, so its arguments, flags and handler have to be set before this
  // point. The same holds for the commands below.
  g->AddCommand(std::move(list));

  auto show = std::make_unique<Command>("show" + keyArgs, "Show one of a " + noun + "'s keys");
  show->example = "Print the default key of " + noun + " " + sample + " as JSON.\nzarn " + noun + " key show " + sample +
                  " default";
  show->args = platform::command::ExactArgs(2);
  show->run = [owner](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(printer, newPrinter(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_TRY(v, asJSON(owner.scope(*client, args[0]).Get(commandContext(), args[1])));
    return printer.Value(v);
  };
  g->AddCommand(std::move(show));

  auto create = std::make_unique<Command>("create" + keyArgs, "Add a key to a " + noun);
  create->example = "Add a key that the server generates, and save its private half.\nzarn " + noun + " key create " +
                    sample + " laptop -f laptop.pem";
  create->args = platform::command::ExactArgs(2);
  create->Flags().String("key-file", 'f', "", "write the generated private key to this file instead of stdout");
  create->Flags().String("public-key", 0, "", "path to a PEM public key; the server will not generate a key pair");
  create->Flags().String("expires", 0, "", "expiration date (ISO-8601 UTC) or 'infinity', the default");
  // The date is sent as typed, without a check here, and is empty when the flag is absent. The
  // private key is in the server's answer, so it is handed on after Create succeeds.
  create->run = [owner](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::Key key;
    key.Name = args[1];
    key.ExpirationDate = cmd.GetString("expires");
    if (std::string pub = cmd.GetString("public-key"); !pub.empty()) {
      // Read before the request, so a bad key file ends the command with nothing created.
      ZARN_TRY(text, readPublicKey(pub));
      key.PublicKey = std::move(text);
    }
    ZARN_TRY(made, owner.scope(*client, args[0]).Create(commandContext(), key).result());
    return emitPrivateKey(cmd, fmt::format("Added key {} to {} {}", Quote(args[1]), owner.noun, Quote(args[0])), "key",
                          made.PrivateKey, cmd.GetString("key-file"));
  };
  g->AddCommand(std::move(create));

  auto edit = std::make_unique<Command>("edit" + keyArgs, "Edit one of a " + noun + "'s keys");
  edit->example = "Edit a key's expiration date in the terminal editor.\nzarn " + noun + " key edit " + sample + " laptop";
  edit->args = platform::command::ExactArgs(2);
  // --file is input and --key-file is output. The short -f that create gives its key file is not
  // offered here.
  edit->Flags().String("file", 0, "", "read the updated key JSON from this file instead of launching the editor");
  edit->Flags().String("key-file", 0, "",
                       "write a regenerated private key (from \"create_key\": true) to this file instead of stdout");
  // The steps below capture by reference, which holds because editWithCheck uses them before this
  // handler returns.
  edit->run = [owner](Command& cmd, const std::vector<std::string>& args) -> Status {
    const std::string& who = args[0];
    const std::string& name = args[1];
    ObjectEdit<api::Key> e;
    e.file = cmd.GetString("file");
    e.fetch = [&](api::Client& c) { return owner.scope(c, who).Get(commandContext(), name).result(); };
    // The edited JSON may rename the key; the request still goes to the old name.
    e.forceName = [&](api::Key& k) {
      // Editing "laptop", a cleared name becomes "laptop" again, while "desk" stays and renames
      // the key.
      if (k.Name.empty()) k.Name = name;
    };
    e.save = [&](api::Client& c, api::Key& k) -> Status {
      // The old name addresses the key and k carries the new one. Using k.Name as the address
      // would look for a key that doesn't exist yet.
      ZARN_TRY(saved, owner.scope(c, who).Update(commandContext(), name, k).result());
      // The message also quotes the old name, the one the user typed, even after a rename.
      return emitPrivateKey(cmd, fmt::format("Updated key {} on {} {}", Quote(name), owner.noun, Quote(who)), "key",
                            saved.PrivateKey, cmd.GetString("key-file"));
    };
    e.unchangedLine = fmt::format("Key {} on {} {} unchanged\n", Quote(name), owner.noun, Quote(who));
    return editWithCheck(cmd, e);
  };
  g->AddCommand(std::move(edit));

  auto del = std::make_unique<Command>("delete" + keyArgs, "Delete one of a " + noun + "'s keys");
  del->example = "Delete a key that is no longer used.\nzarn " + noun + " key delete " + sample + " laptop";
  del->args = platform::command::ExactArgs(2);
  // The request goes out with no confirmation question. ZARN_CHECK returns on failure, so the
  // "Deleted" line means that the server accepted it.
  del->run = [owner](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    ZARN_CHECK(done(owner.scope(*client, args[0]).Delete(commandContext(), args[1])));
    return cmd.Out().Write(fmt::format("Deleted key {} from {} {}\n", Quote(args[1]), owner.noun, Quote(args[0])));
  };
  g->AddCommand(std::move(del));
  // The caller owns the group, which in turn owns the five commands moved into it.
  return g;
}

}  // namespace zarn::cmd
