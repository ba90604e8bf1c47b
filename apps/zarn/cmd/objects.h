// What the object families (role, environment, client, user, group, org and the key
// subgroup) share: the list/show/delete verbs, the edit cycle with its change check, and
// the one-time output of a private key the server made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "platform/errors/text.h"
#include "zarn-api/client.h"

namespace zarn::cmd {

// The context every object command runs its calls with.
inline const api::Context& commandContext() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// ---- verbs every family has ----

using ListFunc = std::function<Result<std::vector<std::string>>(api::Client&)>;
using ShowFunc = std::function<Result<platform::json::Value>(api::Client&, const std::string& name)>;
using DeleteFunc = std::function<Status(api::Client&, const std::string& name)>;

// newListCmd prints the names list gives, sorted, as a list (one per line, or a JSON array).
std::unique_ptr<Command> newListCmd(std::string use, std::string shortText, std::string example, ListFunc list);
// newShowCmd prints the record show gives as indented JSON in both formats.
std::unique_ptr<Command> newShowCmd(std::string use, std::string shortText, std::string example, ShowFunc show);
// newDeleteCmd deletes without asking and prints "Deleted <noun> <quoted name>".
std::unique_ptr<Command> newDeleteCmd(std::string use, std::string shortText, std::string example,
                                      std::string noun, DeleteFunc del);

// collectionNames lists a collection (a name-to-URL map) and sorts its names.
template <typename ListFn>
ListFunc collectionNames(ListFn fn) {
  return [fn](api::Client& c) { return listNames(commandContext(), [&](const api::Context& ctx) { return fn(c, ctx); }); };
}

// asJSON turns a call's outcome into the JSON of its record.
template <typename T>
Result<platform::json::Value> asJSON(api::Outcome<T>&& o) {
  if (o.err) return Fail(o.err);
  return platform::json::ToJSON(o.value);
}

// done drops a call's value and keeps its error.
template <typename T>
Status done(api::Outcome<T>&& o) {
  if (o.err) return Fail(o.err);
  return {};
}

// ---- the edit cycle ----

// ObjectEdit is what one edit verb adds to the shared cycle.
template <typename T>
struct ObjectEdit {
  std::string file;                                 // --file
  std::function<Result<T>(api::Client&)> fetch;     // the server's copy, for the editor
  std::function<void(T&)> forceName;                // the command argument decides the name
  std::function<Status(api::Client&, T&)> save;     // send the update and print the outcome
  std::string unchangedLine;
};

// editWithCheck runs the edit cycle. A --file object is read before any request and
// replaces the server's copy as it is; an edited one is compared with the copy the editor
// opened on, and one that did not change sends no update. The name is forced only after
// the comparison, so an editor that blanks the name still counts as a change.
template <typename T>
Status editWithCheck(Command& cmd, const ObjectEdit<T>& e) {
  ZARN_TRY(client, resolveClient(cmd));
  T updated;
  if (!e.file.empty()) {
    ZARN_TRY(read, readJSONFile<T>(e.file));
    updated = std::move(read);
  } else {
    ZARN_TRY(current, e.fetch(*client));
    ZARN_TRY(edited, openObjectJSONEditor(current));
    if (unchanged(current, edited)) return cmd.Out().Write(e.unchangedLine);
    updated = std::move(edited);
  }
  if (e.forceName) e.forceName(updated);
  return e.save(*client, updated);
}

// EditVerb is an `edit <name>` verb whose update prints "Updated <noun> <name>".
template <typename T>
struct EditVerb {
  std::string use, shortText, example, fileHelp;
  std::string noun;        // "role", in the updated line
  std::string capitalNoun; // "Role", in the unchanged line
  std::function<Result<T>(api::Client&, const std::string& name)> fetch;
  std::function<void(T&, const std::string& name)> forceName;
  std::function<Status(api::Client&, const T&)> update;
};

template <typename T>
std::unique_ptr<Command> newEditCmd(EditVerb<T> v) {
  auto c = std::make_unique<Command>(v.use, v.shortText);
  c->example = v.example;
  c->args = platform::command::ExactArgs(1);
  c->Flags().String("file", 0, "", v.fileHelp);
  c->run = [v](Command& cmd, const std::vector<std::string>& args) -> Status {
    const std::string& name = args[0];
    const std::string quoted = platform::errors::Quote(name);
    ObjectEdit<T> e;
    e.file = cmd.GetString("file");
    e.fetch = [&](api::Client& c) { return v.fetch(c, name); };
    e.forceName = [&](T& obj) { v.forceName(obj, name); };
    e.save = [&](api::Client& c, T& obj) -> Status {
      ZARN_CHECK(v.update(c, obj));
      return cmd.Out().Write("Updated " + v.noun + " " + quoted + "\n");
    };
    e.unchangedLine = v.capitalNoun + " " + quoted + " unchanged\n";
    return editWithCheck(cmd, e);
  };
  return c;
}

// ---- private keys the server makes once ----

// writeKeyFile writes key to path readable by the owner only (an existing file is narrowed
// to 0600 before the key goes in).
Status writeKeyFile(const std::string& path, std::string_view key);

// emitPrivateKey shows a key the server returns exactly once: into keyFile when one was
// named, else on standard output with the warning on standard error. A key file that can't
// be written fails the command, but the key still goes to standard output so it isn't lost.
// Without a key only the headline is printed.
Status emitPrivateKey(Command& cmd, const std::string& headline, const std::string& noun,
                      const std::string& privateKey, const std::string& keyFile);

// readPublicKey reads the file of a --public-key flag.
Result<std::string> readPublicKey(const std::string& path);

// The key subgroup of clients and users.
struct keyOwner {
  std::string noun;    // "client"
  std::string sample;  // an owner name for the examples
  std::function<api::KeyScope(api::Client&, const std::string& owner)> scope;
};
std::unique_ptr<Command> newKeyCmd(const keyOwner& owner);

}  // namespace zarn::cmd
