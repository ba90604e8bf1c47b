// The `acl` subgroup every object family carries, and those of users and the organisation:
// show an ACL, grant and revoke members, and the server's refusals in plain words.
#include "apps/zarn/cmd/acl.h"

#include <algorithm>
#include <map>

#include "apps/zarn/cmd/helpers.h"
#include "platform/errors/text.h"
#include "zarn-api/client.h"

namespace zarn::cmd {

using platform::errors::Quote;

namespace {

// Builds the `acl` commands for one kind of object and words their failures plainly. An aclScope
// supplies what differs between kinds: the noun, whether a name is needed, the API target and the
// description. newACLCmd hangs show, grant and revoke under one group, and each command keeps its
// own copy of the scope. A run checks its input, resolves a client, makes its ACL call and prints
// the result, or hands the error to the explain functions, which put plain words around the cases
// they know. The context passed to those calls is built on first use and shared by all of them.
const api::Context& aclContext() {
  static const api::Context ctx = api::Context::Background();
  return ctx;
}

// aclError says what went wrong in words and keeps the error it explains inside.
class aclError final : public platform::errors::ErrorBase {
 public:
  aclError(std::string msg, Error err) : msg_(std::move(msg)), err_(std::move(err)) {}
  std::string Message() const override { return msg_; }
  // Gives access to the original API error, which the plain wording alone would hide from callers.
  Error Unwrap() const override { return err_; }

 private:
  std::string msg_;
  Error err_;
};

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); i++) s += (i ? sep : "") + items[i];
  return s;
}

// Prefers the server's own words. An error that isn't an ErrorResponse, or one that carries no
// messages, falls back to its general text.
std::string serverMessage(const Error& err) {
  if (const auto* resp = platform::errors::As<api::ErrorResponse>(err); resp && !resp->Messages.empty()) {
    return resp->ServerMessage();
  }
  return err.message();
}

// Rewords the refusals it knows and returns `err` itself for the rest, which explainACLChangeError
// relies on to tell the two apart. `action` is a phrase such as `grant read on ... to alice`. With
// an empty one, as when showing an ACL, a bad request isn't reworded, because there is no change
// to name.
Error explainACLError(const Error& err, const std::string& describe, const std::string& action) {
  using platform::errors::Is;
  std::string msg;
  if (Is(err, api::ErrForbidden)) {
    msg = fmt::format(
        "you don't have grant permission on {}, and you need it to see or change its ACL. Ask an org admin, or "
        "anyone who has grant on it, to do this for you",
        describe);
  } else if (Is(err, api::ErrNotFound)) {
    msg = fmt::format("we couldn't find {} on the server ({})", describe, serverMessage(err));
  } else if (Is(err, api::ErrBadRequest) && !action.empty()) {
    msg = fmt::format(
        "we couldn't {}: the server said {}. Check that every user, client, and group you named exists in this org",
        action, Quote(serverMessage(err)));
  } else {
    return err;
  }
  return platform::errors::Make<aclError>(std::move(msg), err);
}

// Explains a failed grant or revoke, which may have stopped part of the way through several
// permissions. The ACLChangeError names the permission that failed and those already written;
// without one, the error is treated like a failed read.
Error explainACLChangeError(const Error& err, bool grant, const std::string& describe, const std::string& members,
                            const std::vector<std::string>& groups) {
  const auto* change = platform::errors::As<api::ACLChangeError>(err);
  if (!change) return explainACLError(err, describe, "");
  std::string verb = grant ? "grant" : "revoke";
  std::string action = fmt::format("{} {} on {} {} {}", verb, change->Perm, describe, grant ? "to" : "from", members);
  std::string msg;
  bool admins = std::find(groups.begin(), groups.end(), "admins") != groups.end();
  // This has to be tested before the general forbidden case, which would tell users that they lack
  // the grant permission when the real obstacle is the rule about the admins group.
  if (!grant && change->Perm == "grant" && admins && platform::errors::Is(err, api::ErrForbidden)) {
    msg = fmt::format(
        "we couldn't {}: the server said {}. Hulo servers only let the superuser ({}) take the admins group off the "
        "grant permission",
        action, Quote(serverMessage(err)), "pivotal");
  } else {
    Error explained = explainACLError(err, describe, action);
    // Getting the same error back means that no known case matched, so the action is put in front
    // of the server's text.
    msg = explained == err ? fmt::format("we couldn't {}: {}", action, serverMessage(err)) : explained.message();
  }
  // With `all`, if create and read were written and update then failed, the message ends by saying
  // that create, read were already changed. Nothing is rolled back, so the user has to be told.
  if (!change->Changed.empty()) {
    msg = fmt::format("{}. We'd already {} {} before that, and those changes are still in place", msg,
                      grant ? "granted" : "revoked", join(change->Changed, ", "));
  }
  // Wraps the original error and not `explained`, so the cause sits one level down in every case.
  return platform::errors::Make<aclError>(std::move(msg), err);
}

std::string sampleName(const std::string& noun) {
  static const std::map<std::string, std::string> samples = {
      {"node", "web01"},      {"role", "web"},         {"user", "alice"},   {"group", "admins"},
      {"client", "worker-01"}, {"policy", "base"},     {"databag", "secrets"}, {"cookbook", "nginx"},
      {"environment", "prod"}, {"policy-group", "production"}};
  auto it = samples.find(noun);
  // A noun without a sample still gets a usable example, with NAME in the name's place.
  return it == samples.end() ? "NAME" : it->second;
}

// aclExample is the example of one subcommand ("show", "grant" or "revoke").
std::string aclExample(const aclScope& scope, const std::string& sub) {
  const std::string prog = "zarn";  // the help rewriter puts the program's own name in
  if (!scope.needsName) {
    if (sub == "show") return "Show the current organization's own ACL.\n" + prog + " org acl show";
    if (sub == "grant") return "Grant a group read access to the current org.\n" + prog + " org acl grant read --group admins";
    return "Revoke a group's update access on the current org.\n" + prog + " org acl revoke update --group temps";
  }
  const std::string& n = scope.noun;
  std::string s = sampleName(n);
  // The first line describes and the second is the command: for a node, `Show the full ACL of node
  // web01.` and then `zarn node acl show web01`.
  if (sub == "show") return fmt::format("Show the full ACL of {} {}.\n{} {} acl show {}", n, s, prog, n, s);
  if (sub == "grant") {
    return fmt::format("Grant a group read access to {} {}.\n{} {} acl grant read {} --group admins", n, s, prog, n, s);
  }
  return fmt::format("Revoke a user's update access on {} {}.\n{} {} acl revoke update {} --user alice", n, s, prog, n,
                     s);
}

std::unique_ptr<Command> newACLShowCmd(const aclScope& scope) {
  auto c = std::make_unique<Command>(scope.needsName ? "show <name>" : "show", "Show the full ACL");
  c->longText = "Show all five permissions of the ACL and the actors and groups each grants.";
  c->example = aclExample(scope, "show");
  c->args = platform::command::ExactArgs(scope.needsName ? 1 : 0);
  // The scope is captured by copy, because the command runs long after the reference passed to
  // this function may have gone.
  c->run = [scope](Command& cmd, const std::vector<std::string>& args) -> Status {
    ZARN_TRY(p, newPrinter(cmd));  // the format is checked; the ACL always prints as JSON
    ZARN_TRY(client, resolveClient(cmd));
    // ExactArgs has already made sure of one argument when a name is needed, so back() has
    // something to return.
    std::string name = scope.needsName ? args.back() : "";
    std::string describe = scope.describe(*client, name);
    auto acl = client->ACLs.GetTarget(aclContext(), scope.target(name));
    if (acl.err) return Fail(explainACLError(acl.err, describe, ""));
    return p.Value(platform::json::ToJSON(acl.value));
  };
  return c;
}

// Grant and revoke share this code, and `grant` picks the wording and the API call. The permission
// comes first and the name last; for the organisation there is only the permission.
std::unique_ptr<Command> newACLChangeCmd(const aclScope& scope, bool grant) {
  std::string verb = grant ? "grant" : "revoke";
  auto c = std::make_unique<Command>(verb + (scope.needsName ? " <perm> <name>" : " <perm>"),
                                     grant ? "Add members to a permission" : "Remove members from a permission");
  c->aliases = {grant ? "add" : "remove"};
  c->longText = std::string(grant ? "Add users, clients, or groups to one permission's ACE (or all five with `all`)."
                                  : "Remove users, clients, or groups from one permission's ACE (or all five with "
                                    "`all`).") +
                "\n\n<perm> is one of create, read, update, delete, grant, or all.\n" +
                "--user and --client both target the ACE's actor list (the server treats users\n" +
                "and clients as one actor namespace); --group targets its group list. Each flag is\n" +
                "repeatable, and at least one is required.";
  c->example = aclExample(scope, verb);
  c->args = platform::command::ExactArgs(scope.needsName ? 2 : 1);
  c->Flags().StringSlice("user", 0, "user to add or remove (repeatable; targets the actor list)");
  c->Flags().StringSlice("client", 0, "client to add or remove (repeatable; targets the actor list)");
  c->Flags().StringSlice("group", 0, "group to add or remove (repeatable; targets the group list)");
  c->run = [scope, grant, verb](Command& cmd, const std::vector<std::string>& args) -> Status {
    const std::string& perm = args[0];
    // Both input checks come before the client is resolved, so a mistyped permission or a missing
    // member is reported without needing a working profile.
    if (!api::ExpandPerm(perm)) {
      return Failf("{} isn't a permission we know. Use one of create, read, update, delete, grant, or all",
                   Quote(perm));
    }
    std::vector<std::string> actors = cmd.GetStringList("user");
    // Users and clients end up in one actor list, as the server keeps them in one namespace;
    // groups stay apart because the API takes them separately.
    for (const auto& c : cmd.GetStringList("client")) actors.push_back(c);
    std::vector<std::string> groups = cmd.GetStringList("group");
    if (actors.empty() && groups.empty()) {
      return Failf("we need at least one member to {}: pass --user, --client, or --group", verb);
    }
    ZARN_TRY(client, resolveClient(cmd));
    // Without the test on needsName, back() would return the permission as the name, since it's
    // then the only argument.
    std::string name = scope.needsName ? args.back() : "";
    std::string describe = scope.describe(*client, name);
    std::vector<std::string> all = actors;
    all.insert(all.end(), groups.begin(), groups.end());
    std::string members = join(all, ", ");
    auto target = scope.target(name);
    auto written = grant ? client->ACLs.Grant(aclContext(), target, perm, actors, groups)
                         : client->ACLs.Revoke(aclContext(), target, perm, actors, groups);
    if (written.err) return Fail(explainACLChangeError(written.err, grant, describe, members, groups));
    // The result lists the permissions that really changed, so `all` may report fewer than five.
    // An empty list is a success with nothing to do, not an error.
    if (!written.value.empty()) {
      return cmd.Out().Write(fmt::format("{} {} on {} {} {}\n", grant ? "Granted" : "Revoked",
                                         join(written.value, ", "), describe, grant ? "to" : "from", members));
    }
    // Only the number of members decides between singular and plural: alice `already has` read,
    // while alice, bob `already have` it.
    bool one = all.size() == 1;
    const char* phrase = grant ? (one ? "already has" : "already have") : (one ? "doesn't have" : "don't have");
    return cmd.Out().Write(fmt::format("No change: {} {} {} on {}.\n", members, phrase, perm, describe));
  };
  return c;
}

}  // namespace

// `noun` is the word shown to users and `collection` the one used to address the object, so the
// two may differ. Both lambdas copy their string, because the scope outlives the arguments.
aclScope objectACLScope(const std::string& noun, const std::string& collection) {
  aclScope s;
  s.noun = noun;
  s.needsName = true;
  s.target = [collection](const std::string& name) { return api::ObjectACL(collection, name); };
  s.describe = [noun](const api::Client&, const std::string& name) { return noun + " " + Quote(name); };
  return s;
}

aclScope userACLScope() {
  aclScope s;
  s.noun = "user";
  s.needsName = true;
  s.target = [](const std::string& name) { return api::UserACL(name); };
  s.describe = [](const api::Client&, const std::string& name) { return "user " + Quote(name); };
  return s;
}

// There's a single organisation object, so the name is ignored and the description takes the
// organisation from the client.
aclScope orgACLScope() {
  aclScope s;
  s.noun = "org";
  s.needsName = false;
  s.target = [](const std::string&) { return api::OrgACL(); };
  s.describe = [](const api::Client& c, const std::string&) { return "organization " + Quote(c.Org()); };
  return s;
}

std::unique_ptr<Command> newACLCmd(const aclScope& scope) {
  std::string whose = scope.noun == "org" ? "the current organization" : scope.noun == "user" ? "a user" : "a " + scope.noun;
  auto g = std::make_unique<Command>("acl", "Manage the ACL of " + whose);
  g->longText =
      "Manage the access-control list (ACL) of this object.\n\n"
      "A Hulo ACL grants five permissions (create, read, update, delete, and grant)\n"
      "to actors (users and clients) and to groups. Editing an ACL requires an\n"
      "identity that already holds the grant permission on the object.";
  // Organisation and user ACLs each get a further paragraph, since they don't sit in an org's
  // collections as other objects do; other nouns keep the general text.
  if (scope.noun == "org") {
    g->longText +=
        "\n\nThe org ACL is the organization object's own ACL. It applies to whichever org the current profile's "
        "server URL points at; switch --profile to manage another.";
  } else if (scope.noun == "user") {
    g->longText +=
        "\n\nUser ACLs are global, not org-scoped: they live at the server root, so they need an identity with grant "
        "permission on the user object itself.";
  }
  g->AddCommand(newACLShowCmd(scope));
  g->AddCommand(newACLChangeCmd(scope, true));
  g->AddCommand(newACLChangeCmd(scope, false));
  return g;
}

}  // namespace zarn::cmd
