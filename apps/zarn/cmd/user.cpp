// zarn user: the server's users, their passwords and their keys.
#include <algorithm>
#include <cctype>

#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/objects.h"
#include "cli/components/components.h"

namespace zarn::cmd {

using platform::errors::Quote;

namespace {

// readAnswer reads one line of standard input; the end of input ends it too.
Result<std::string> readAnswer(platform::io::Reader& in) {
  std::string line;
  for (;;) {
    ZARN_TRY(chunk, in.Read(1));
    if (chunk.empty() || chunk[0] == '\n') break;
    line += chunk;
  }
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  line.erase(line.begin(), std::find_if_not(line.begin(), line.end(), space));
  line.erase(std::find_if_not(line.rbegin(), line.rend(), space).base(), line.end());
  return line;
}

// confirmPivotalDelete asks before the bootstrap superuser goes; false when declined.
Result<bool> confirmPivotalDelete(Command& cmd) {
  ZARN_CHECK(cmd.Err().Write("Warning: " + Quote("pivotal") +
                             " is the Zarn Server's bootstrap superuser.\n"
                             "Deleting it can lock every user out of the server and is rarely what you want.\n"
                             "Are you sure you want to delete it? [y/N] "));
  ZARN_TRY(answer, readAnswer(cmd.In()));
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

}  // namespace

std::unique_ptr<Command> newUserCmd() {
  auto g = std::make_unique<Command>("user", "Manage users on the Zarn Server");

  g->AddCommand(newListCmd("list", "List users on the server", "List every user on the server.\nzarn user list",
                           collectionNames([](api::Client& c, const api::Context& ctx) { return c.Users.List(ctx); })));

  g->AddCommand(newShowCmd("show <name>", "Show a user", "Print the user alice as JSON.\nzarn user show alice",
                           [](api::Client& c, const std::string& name) {
                             return asJSON(c.Users.Get(commandContext(), name));
                           }));

  auto create = std::make_unique<Command>("create <name>", "Create a user on the server");
  create->example =
      "Create a user and save the key the server makes for it.\n"
      "zarn user create alice --email alice@example.com --first-name Alice --last-name Smith -f alice.pem";
  create->args = platform::command::ExactArgs(1);
  create->Flags().String("email", 0, "", "user's email address");
  create->Flags().String("display-name", 0, "", "user's display name");
  create->Flags().String("first-name", 0, "", "user's first name");
  create->Flags().String("middle-name", 0, "", "user's middle name");
  create->Flags().String("last-name", 0, "", "user's last name");
  create->Flags().String("password", 0, "", "user's initial password");
  create->Flags().String("key-file", 'f', "", "write the generated private key to this file instead of stdout");
  create->Flags().String("public-key", 0, "", "path to a PEM public key; the server will not generate a key pair");
  create->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    api::User u;
    u.UserName = args[0];
    u.DisplayName = cmd.GetString("display-name");
    u.Email = cmd.GetString("email");
    u.FirstName = cmd.GetString("first-name");
    u.MiddleName = cmd.GetString("middle-name");
    u.LastName = cmd.GetString("last-name");
    u.Password = cmd.GetString("password");
    if (std::string pub = cmd.GetString("public-key"); !pub.empty()) {
      ZARN_TRY(text, readPublicKey(pub));
      u.PublicKey = std::move(text);
    }
    ZARN_TRY(made, client->Users.Create(commandContext(), u).result());
    return emitPrivateKey(cmd, "Created user " + Quote(args[0]), "key", made.HuloKey.PrivateKey,
                          cmd.GetString("key-file"));
  };
  g->AddCommand(std::move(create));

  g->AddCommand(newEditCmd(EditVerb<api::User>{
      "edit <name>", "Edit a user on the server", "Edit the user alice in the terminal editor.\nzarn user edit alice",
      "read the updated user JSON from this file instead of launching the editor", "user", "User",
      [](api::Client& c, const std::string& name) { return c.Users.Get(commandContext(), name).result(); },
      [](api::User& u, const std::string& name) { u.UserName = name; },
      [](api::Client& c, const api::User& u) { return done(c.Users.Update(commandContext(), u)); }}));

  auto del = std::make_unique<Command>("delete <name>", "Delete a user from the server");
  del->example = "Delete the user alice.\nzarn user delete alice";
  del->args = platform::command::ExactArgs(1);
  del->Flags().Bool("yes", 0, false, "skip the confirmation prompt when deleting the pivotal superuser");
  del->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    const std::string& name = args[0];
    ZARN_TRY(client, resolveClient(cmd));
    if (name == "pivotal" && !cmd.GetBool("yes")) {
      ZARN_TRY(ok, confirmPivotalDelete(cmd));
      if (!ok) return cmd.Err().Write("Aborted. " + Quote(name) + " was not deleted.\n");
    }
    ZARN_CHECK(done(client->Users.Delete(commandContext(), name)));
    return cmd.Out().Write("Deleted user " + Quote(name) + "\n");
  };
  g->AddCommand(std::move(del));

  auto password = std::make_unique<Command>("password <name>", "Set a user's password");
  password->example = "Set alice's password; you are asked for it without echo.\nzarn user password alice";
  password->args = platform::command::ExactArgs(1);
  password->Flags().String("password", 0, "", "the new password (prompted for if omitted)");
  password->run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(client, resolveClient(cmd));
    std::string pw = cmd.GetString("password");
    if (pw.empty()) {
      ZARN_TRY(typed, cli::components::PromptPassword(cmd.In(), cmd.Err(), "New password"));
      pw = std::move(typed);
    }
    if (pw.empty()) return Failf("a non-empty password is required");
    ZARN_CHECK(done(client->Users.SetPassword(commandContext(), args[0], pw)));
    return cmd.Out().Write("Updated password for user " + Quote(args[0]) + "\n");
  };
  g->AddCommand(std::move(password));

  g->AddCommand(newKeyCmd(keyOwner{"user", "alice", [](api::Client& c, const std::string& owner) {
                                     return c.Keys.User(owner);
                                   }}));
  g->AddCommand(newACLCmd(userACLScope()));
  return g;
}

}  // namespace zarn::cmd
