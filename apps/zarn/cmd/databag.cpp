// The databag command group: bags, plain items, and items encrypted with a shared secret.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>

#include "apps/zarn/cmd/acl.h"
#include "apps/zarn/cmd/cmd.h"
#include "apps/zarn/cmd/helpers.h"
#include "cli/config/config.h"
#include "cli/progname/progname.h"
#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"
#include "zarn-api/client.h"
#include "zarn-api/databags.h"

namespace zarn::cmd {

using api::DataBagItem;
using platform::command::ExactArgs;
using platform::command::RangeArgs;
using platform::errors::As;
using platform::errors::Is;
using platform::errors::Quote;
using platform::json::Value;

namespace {

// The context is built on the first call and lives until the program ends, so the reference handed
// back stays valid for every command that passes it on.
const api::Context& bg() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// ---- items from files and the editor ----

Result<DataBagItem> readDataBagItemFile(const std::string& path, const std::string& wantID) {
  // Loads an item that has to carry the id given on the command line. The checks run from the
  // outside in: the JSON must be an object before find makes sense, and "id" must be a non-empty
  // string before it can be compared. Both create and edit come through here, so a file for pg
  // can't be stored under the name mysql.
  ZARN_TRY(item, readJSONFile<Value>(path));
  if (!item.is_object()) return Failf("{} isn't valid JSON: the item has to be a JSON object", path);
  auto id = item.find("id");
  // The order of these tests matters: get_ref asks for a string, so is_string has to come first,
  // and neither may run on the end iterator.
  if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Failf("{} doesn't say which item it is. Add \"id\": {} to it.", path, Quote(wantID));
  }
  std::string fileID = *id;
  if (fileID != wantID) {
    return Failf("{} is the item {}, but you asked for {}. Change the file's id to {}, or name {} on the command line.",
                 path, Quote(fileID), Quote(wantID), Quote(wantID), Quote(fileID));
  }
  return item;
}

// Builds the check that the editor applies to the text before accepting it. The lambda keeps its
// own copy of id, because it is handed to the editor after this function has returned and the
// reference would no longer be dependable. A failed check comes back as an error with the reason,
// which the editor shows while the user's text stays open.
EditValidator dataBagItemValidator(const std::string& id) {
  return [id](std::string_view text) -> Status {
    auto v = platform::json::Parse(text);
    if (!v) return Fail(v.error());
    if (!v->is_object()) return Failf("json: cannot unmarshal {} into a value of type object", v->type_name());
    auto got = api::ItemID(*v);
    if (!got || *got != id) return Failf("the item's \"id\" has to stay {}, since it names the item", Quote(id));
    return {};
  };
}

// Pins the id found in the item as it was handed in, not one taken from the edited text, so
// renaming an item inside the editor is refused. The editor works on text, which is why its result
// is parsed again even though the validator has already parsed it once.
Result<DataBagItem> openDataBagItemJSONEditor(const DataBagItem& item) {
  std::string id;
  if (auto it = item.find("id"); it != item.end() && it->is_string()) id = *it;
  ZARN_TRY(text, jsonEditor()(platform::json::MarshalIndent(item), dataBagItemValidator(id)));
  return platform::json::Parse(text);
}

// Gives the create commands their item. A file is taken as it is once its id matches; without one
// the editor opens on an object holding just the id, so creating pg starts from {"id": "pg"} and
// already satisfies the validator.
Result<DataBagItem> loadOrEditNewItem(const std::string& id, const std::string& file) {
  if (!file.empty()) return readDataBagItemFile(file, id);
  DataBagItem fresh = Value::object();
  fresh["id"] = id;
  return openDataBagItemJSONEditor(fresh);
}

// Compares the serialized values, not the text in the editor, so a change in spacing or
// indentation alone doesn't count as an edit.
bool sameItem(const DataBagItem& a, const DataBagItem& b) {
  return platform::json::Marshal(a) == platform::json::Marshal(b);
}

// ---- secrets ----

Result<std::string> readSecretFile(const std::string& path) {
  // A secret that loads is returned untouched. The rest turns the failure into advice: an empty
  // file first, then an operating system error with its errno, then whatever is left with the
  // error itself as the reason.
  auto s = api::LoadDataBagSecret(path);
  if (s) return s;
  const Error& err = s.error();
  if (Is(err, api::ErrEmptySecret)) {
    return Failf("the data bag secret file at {} is empty. Put the shared secret in it, or point --secret-file at the "
                 "right file.",
                 path);
  }
  if (const auto* pe = As<platform::fsutil::PathError>(err)) {
    // the operating system's reason alone, in the lower case of every other message
    std::string reason = std::strerror(pe->Errno);
    // Only the first letter changes: "No such file or directory" becomes "no such file or
    // directory". The cast to unsigned char is needed because tolower has undefined behaviour for
    // negative values other than EOF, and the test on empty guards the access to reason[0].
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Failf("we couldn't read the data bag secret at {}: {}", path, platform::errors::New(reason));
  }
  return Failf("we can't use the data bag secret at {}: {}", path, err);
}

// Looks for the secret from the most explicit source to the least: a flag, then the environment,
// then the profile. The first source that is set decides the outcome. If its file can't be read,
// that error is returned and no later source is tried, so a mistyped --secret-file never falls
// back quietly to the profile's secret.
Result<std::string> resolveSecret(Command& cmd, const cli::config::Profile& profile) {
  // An empty --secret counts as not given. It neither conflicts with --secret-file nor stops the
  // search in the environment and the profile.
  bool literal = cmd.Changed("secret") && !cmd.GetString("secret").empty();
  std::string file = cmd.GetString("secret-file");
  if (literal && !file.empty()) return Failf("can't use --secret and --secret-file together — pick one");
  if (literal) return cmd.GetString("secret");
  if (!file.empty()) return readSecretFile(file);
  // ZARN_SECRET_FILE wins when both variables are set. A variable that is set but empty is skipped
  // like an unset one.
  for (const char* env : {"ZARN_SECRET_FILE", "HULO_SECRET_FILE"}) {
    const char* v = std::getenv(env);
    if (v && *v) return readSecretFile(v);
  }
  if (!profile.SecretFile.empty()) {
    // A profile is a plain file that no shell has expanded, so a value such as ~/secret needs its
    // home directory filled in here. Paths from the flag and the environment are passed on as they
    // came.
    ZARN_TRY(expanded, cli::config::ExpandHome(profile.SecretFile));
    return readSecretFile(expanded);
  }
  return Failf(
      "we need an encrypted data bag secret but couldn't find one. Pass --secret-file <path> (or --secret <literal>), "
      "set $ZARN_SECRET_FILE, or add a secret_file key to your credentials profile.");
}

// Rewords the one encryption error that the user can fix by giving other input, and hands back any
// other error unchanged. Both secret create and secret edit use it, since either can be given a
// file that was saved from `item show` and so holds sealed values.
Error encryptItemError(const Error& err, const std::string& bag, const std::string& id) {
  if (!Is(err, api::ErrAlreadyEncrypted)) return err;
  std::string prog = cli::progname::Get();
  return platform::errors::Errorf(
      "item {} for data bag {} already holds encrypted values, and encrypting them again would make it unreadable. "
      "Give us the plaintext values instead (`{} databag secret show {} {}` prints them), or store the encrypted item "
      "as-is with `{} databag item create` or `edit`.",
      Quote(id), Quote(bag), prog, bag, id, prog);
}

// Separates two failures that need different remedies: a plain item, which should be read with
// `item show`, and a secret that doesn't open the item. Anything else, such as a missing item,
// passes through as it is.
Error decryptItemError(const Error& err, const std::string& bag, const std::string& id) {
  if (Is(err, api::ErrNotEncrypted)) {
    return platform::errors::Errorf("item {} in data bag {} isn't encrypted — read it with `{} databag item show {} {}` instead.",
                                    Quote(id), Quote(bag), cli::progname::Get(), bag, id);
  }
  if (Is(err, api::ErrAuthenticationFailed)) {
    return platform::errors::Errorf(
        "couldn't decrypt item {} in data bag {} — wrong secret? Check your --secret-file or the secret_file key in your "
        "profile.",
        Quote(id), Quote(bag));
  }
  return err;
}

// What secret create, show and edit need before they can touch an item. The secret travels beside
// the client because it is passed to each encrypting or decrypting call.
struct SecretClient {
  std::string secret;
  std::shared_ptr<api::Client> client;
};

// Profile, then secret, then client: a missing secret fails before any connection.
Result<SecretClient> resolveSecretClient(Command& cmd) {
  ZARN_TRY(profile, resolveProfile(cmd));
  ZARN_TRY(secret, resolveSecret(cmd, profile));
  ZARN_TRY(client, clientForProfile(cmd, profile));
  return SecretClient{std::move(secret), std::move(client)};
}

// The flag names and the empty defaults have to match what resolveSecret reads: it takes an empty
// --secret-file to mean that the flag wasn't used. A new command that calls resolveSecretClient
// needs these flags as well.
void addSecretFlags(Command& c) {
  c.Flags().String("secret-file", 0, "", "path to the encrypted data bag secret file");
  c.Flags().String("secret", 0, "", "the encrypted data bag secret as a literal string (mutually exclusive with --secret-file)");
}

// Takes the Result itself so that callers can pass on a listing without checking it first. A
// failed listing is reported before a printer is made. Nothing is sorted here, so the order comes
// from listNames or the printer.
Status printSortedIDs(Command& cmd, Result<std::vector<std::string>> ids) {
  if (!ids) return Fail(ids.error());
  ZARN_TRY(p, newPrinter(cmd));
  return p.List(*ids);
}

// ---- commands ----

std::unique_ptr<Command> leaf(const std::string& use, const std::string& shortText, platform::command::ArgsValidator args,
                              platform::command::RunFunc run) {
  // The command is returned to the caller, still unattached, so that flags can be added to it.
  // That has to happen before it is moved into AddCommand, because the moved-from pointer is null
  // afterwards.
  auto c = std::make_unique<Command>(use, shortText);
  c->args = std::move(args);
  c->run = std::move(run);
  return c;
}

std::unique_ptr<Command> newItemCmd() {
  auto g = std::make_unique<Command>("item", "Manage items within a data bag");

  g->AddCommand(leaf("list <bag>", "List items in a data bag", ExactArgs(1), [](Command& cmd, const auto& a) -> Status {
    // The printer isn't made until the names have arrived, so the format is checked separately up
    // front. Without this, a bad --format would show up only after the request had been made.
    ZARN_CHECK(resolveFormat(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    return printSortedIDs(cmd, listNames(bg(), [&](const api::Context& ctx) {
                            return client->DataBags.Items(a[0]).List(ctx);
                          }));
  }));

  g->AddCommand(leaf("show <bag> <id>", "Show a data bag item on the server", ExactArgs(2),
                     [](Command& cmd, const auto& a) -> Status {
                       ZARN_TRY(p, newPrinter(cmd));
                       ZARN_TRY(client, resolveClient(cmd));
                       ZARN_TRY(item, client->DataBags.Items(a[0]).Get(bg(), a[1]).result());
                       // Sorting the keys makes the output independent of the order in which the
                       // item was stored.
                       return p.Value(platform::json::SortKeys(item));
                     }));

  auto create = leaf("create <bag> <id>", "Create an item in a data bag", ExactArgs(2),
                     [](Command& cmd, const auto& a) -> Status {
                       // The client is resolved before the editor opens, so a broken profile is
                       // reported before the user has typed an item that couldn't be sent.
                       ZARN_TRY(client, resolveClient(cmd));
                       ZARN_TRY(item, loadOrEditNewItem(a[1], cmd.GetString("file")));
                       ZARN_CHECK(client->DataBags.Items(a[0]).Create(bg(), item).result());
                       return cmd.Out().Write(fmt::format("Created item {} in data bag {}\n", Quote(a[1]), Quote(a[0])));
                     });
  create->Flags().String("file", 0, "", "read the new item JSON from this file instead of launching the editor");
  g->AddCommand(std::move(create));

  auto edit = leaf("edit <bag> <id>", "Edit a data bag item on the server", ExactArgs(2),
                   [](Command& cmd, const auto& a) -> Status {
                     const std::string& bag = a[0];
                     const std::string& id = a[1];
                     ZARN_TRY(client, resolveClient(cmd));
                     auto items = client->DataBags.Items(bag);
                     // Filled by one of two routes. With --file the file replaces the whole item
                     // and the stored one isn't fetched. Without it the current item is fetched,
                     // edited and compared with what came back.
                     DataBagItem updated;
                     std::string file = cmd.GetString("file");
                     if (!file.empty()) {
                       ZARN_TRY(fromFile, readDataBagItemFile(file, id));
                       updated = std::move(fromFile);
                     } else {
                       ZARN_TRY(current, items.Get(bg(), id).result());
                       ZARN_TRY(edited, openDataBagItemJSONEditor(current));
                       // An untouched item ends the command here with success, and no update is
                       // sent.
                       if (sameItem(current, edited)) {
                         return cmd.Out().Write(fmt::format("Item {} in bag {} unchanged\n", Quote(id), Quote(bag)));
                       }
                       updated = std::move(edited);
                     }
                     // Update gets no separate id, only the item, so the item has to carry the
                     // right one. Both routes see to that: the file's id was compared with the
                     // argument, and the editor held on to the id of the fetched item.
                     ZARN_CHECK(items.Update(bg(), updated).result());
                     return cmd.Out().Write(fmt::format("Updated item {} in bag {}\n", Quote(id), Quote(bag)));
                   });
  edit->Flags().String("file", 0, "", "read the updated item JSON from this file instead of launching the editor");
  g->AddCommand(std::move(edit));

  g->AddCommand(leaf("delete <bag> <id>", "Delete a data bag item from the server", ExactArgs(2),
                     [](Command& cmd, const auto& a) -> Status {
                       ZARN_TRY(client, resolveClient(cmd));
                       ZARN_CHECK(client->DataBags.Items(a[0]).Delete(bg(), a[1]).result());
                       return cmd.Out().Write(fmt::format("Deleted item {} from data bag {}\n", Quote(a[1]), Quote(a[0])));
                     }));
  return g;
}

std::unique_ptr<Command> newSecretCmd() {
  auto g = std::make_unique<Command>("secret", "Manage encrypted data bag items");
  g->longText =
      "Create, show and edit encrypted data bag items. Values are encrypted on this workstation with a\n"
      "shared secret before they are uploaded, and decrypted when they are read; the item's \"id\" stays\n"
      "in clear. Provide the secret in one of four ways: --secret-file <path>, --secret <literal>, the\n"
      "$ZARN_SECRET_FILE environment variable, or a secret_file key in your credentials profile.\n"
      "\n"
      "Listing and deleting encrypted items need no secret: use `zarn databag item list` and\n"
      "`zarn databag item delete`.";

  auto create = leaf("create <bag> <id>", "Create an encrypted item in a data bag", ExactArgs(2),
                     [](Command& cmd, const auto& a) -> Status {
                       const std::string& bag = a[0];
                       const std::string& id = a[1];
                       // The secret is settled before the item is loaded or the editor opens, so a
                       // missing secret costs the user no typing.
                       ZARN_TRY(sc, resolveSecretClient(cmd));
                       ZARN_TRY(item, loadOrEditNewItem(id, cmd.GetString("file")));
                       auto out = sc.client->DataBags.Items(bag).CreateEncrypted(bg(), item, sc.secret);
                       // The error is read directly from the outcome here, because
                       // encryptItemError needs the bag and item names to word its advice.
                       if (out.err) return Fail(encryptItemError(out.err, bag, id));
                       return cmd.Out().Write(
                           fmt::format("Created encrypted item {} in data bag {}\n", Quote(id), Quote(bag)));
                     });
  create->Flags().String("file", 0, "", "read the new item JSON from this file instead of launching the editor");
  addSecretFlags(*create);
  g->AddCommand(std::move(create));

  auto show = leaf("show <bag> <id>", "Show and decrypt an encrypted data bag item", ExactArgs(2),
                   [](Command& cmd, const auto& a) -> Status {
                     ZARN_TRY(p, newPrinter(cmd));
                     ZARN_TRY(sc, resolveSecretClient(cmd));
                     auto out = sc.client->DataBags.Items(a[0]).GetDecrypted(bg(), a[1], sc.secret);
                     if (out.err) return Fail(decryptItemError(out.err, a[0], a[1]));
                     return p.Value(platform::json::SortKeys(out.value));
                   });
  addSecretFlags(*show);
  g->AddCommand(std::move(show));

  auto edit = leaf("edit <bag> <id>", "Edit an encrypted data bag item", ExactArgs(2),
                   [](Command& cmd, const auto& a) -> Status {
                     const std::string& bag = a[0];
                     const std::string& id = a[1];
                     ZARN_TRY(sc, resolveSecretClient(cmd));
                     auto items = sc.client->DataBags.Items(bag);
                     DataBagItem updated;
                     std::string file = cmd.GetString("file");
                     if (!file.empty()) {
                       ZARN_TRY(fromFile, readDataBagItemFile(file, id));
                       updated = std::move(fromFile);
                     } else {
                       // The editor gets the decrypted values, and the comparison below is made on
                       // them too. An unchanged item therefore returns before anything is
                       // encrypted or sent.
                       auto current = items.GetDecrypted(bg(), id, sc.secret);
                       if (current.err) return Fail(decryptItemError(current.err, bag, id));
                       ZARN_TRY(edited, openDataBagItemJSONEditor(current.value));
                       if (sameItem(current.value, edited)) {
                         return cmd.Out().Write(
                             fmt::format("Encrypted item {} in bag {} unchanged\n", Quote(id), Quote(bag)));
                       }
                       updated = std::move(edited);
                     }
                     // The secret that opened the item also seals it, so an edit in the editor
                     // keeps the item under the same secret. With --file nothing was decrypted
                     // first, and the secret is used only to seal the new values.
                     auto out = items.UpdateEncrypted(bg(), updated, sc.secret);
                     if (out.err) return Fail(encryptItemError(out.err, bag, id));
                     return cmd.Out().Write(fmt::format("Updated encrypted item {} in bag {}\n", Quote(id), Quote(bag)));
                   });
  edit->Flags().String("file", 0, "", "read the updated item JSON from this file instead of launching the editor");
  addSecretFlags(*edit);
  g->AddCommand(std::move(edit));
  return g;
}

}  // namespace

// Puts together the whole databag tree: the commands for bags are defined here, and the item,
// secret and acl groups are attached at the end. The caller owns the result and places it under
// its own parent.
std::unique_ptr<Command> newDatabagCmd() {
  auto g = std::make_unique<Command>("databag", "Manage data bags on the Zarn Server");

  g->AddCommand(leaf("list", "List data bags on the server", ExactArgs(0), [](Command& cmd, const auto&) -> Status {
    ZARN_CHECK(resolveFormat(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    return printSortedIDs(cmd, listNames(bg(), [&](const api::Context& ctx) { return client->DataBags.List(ctx); }));
  }));

  g->AddCommand(leaf("show <bag>", "Show a data bag's item IDs", ExactArgs(1), [](Command& cmd, const auto& a) -> Status {
    ZARN_CHECK(resolveFormat(cmd));
    ZARN_TRY(client, resolveClient(cmd));
    // This is the same request as `databag item list`, so the two commands print the same ids for
    // a bag.
    return printSortedIDs(cmd, listNames(bg(), [&](const api::Context& ctx) {
                            return client->DataBags.Items(a[0]).List(ctx);
                          }));
  }));

  auto create = leaf("create <bag> [item]", "Create a data bag, optionally with an initial item", RangeArgs(1, 2),
                     [](Command& cmd, const auto& a) -> Status {
                       const std::string& bag = a[0];
                       std::string file = cmd.GetString("file");
                       // Without an item name the file would have no use, so the combination is
                       // refused before the file is read or the server contacted.
                       if (a.size() == 1 && !file.empty()) {
                         return Failf(
                             "--file sets the new item's JSON, so it needs an item name too: run `{} databag create {} "
                             "<item> --file {}`.",
                             cli::progname::Get(), bag, file);
                       }
                       ZARN_TRY(client, resolveClient(cmd));
                       DataBagItem item;
                       if (a.size() == 2) {
                         // The item is prepared before the bag is created, so a bad file or an
                         // abandoned edit doesn't leave an empty bag behind on the server.
                         ZARN_TRY(prepared, loadOrEditNewItem(a[1], file));
                         item = std::move(prepared);
                       }
                       auto made = client->DataBags.Create(bg(), bag);
                       // A conflict means the bag already exists. With an item argument that is
                       // fine, and the item is added to the existing bag; with only a bag name it
                       // is the error to report. Any other error ends the command in both forms.
                       if (made.err && !(a.size() == 2 && Is(made.err, api::ErrConflict))) return Fail(made.err);
                       // Printed as soon as the bag is made, so the user knows it exists even if
                       // creating the item fails next. For a bag that was already there the line
                       // is left out.
                       if (!made.err) ZARN_CHECK(cmd.Out().Write(fmt::format("Created data bag {}\n", Quote(bag))));
                       if (a.size() == 1) return {};
                       ZARN_CHECK(client->DataBags.Items(bag).Create(bg(), item).result());
                       return cmd.Out().Write(fmt::format("Created item {} in data bag {}\n", Quote(a[1]), Quote(bag)));
                     });
  create->Flags().String("file", 0, "",
                         "read the new item JSON from this file instead of launching the editor (2-arg form only)");
  g->AddCommand(std::move(create));

  g->AddCommand(leaf("delete <name>", "Delete a data bag from the server", ExactArgs(1),
                     [](Command& cmd, const auto& a) -> Status {
                       ZARN_TRY(client, resolveClient(cmd));
                       ZARN_CHECK(client->DataBags.Delete(bg(), a[0]).result());
                       return cmd.Out().Write(fmt::format("Deleted data bag {}\n", Quote(a[0])));
                     }));

  g->AddCommand(newItemCmd());
  g->AddCommand(newSecretCmd());
  g->AddCommand(newACLCmd(objectACLScope("databag", "data")));
  return g;
}

}  // namespace zarn::cmd
