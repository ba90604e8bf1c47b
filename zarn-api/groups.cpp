/*
 * Reads, writes and edits groups, whose member lists can arrive at the top level, under "actors",
 * or both. Separate wire types cover reading and updating, because an update sends its lists
 * nested under "actors". AddMembers and RemoveMembers share changeMembers, which reads the group,
 * works out what really has to change, sends the full lists and reads the group again to report
 * what the server kept.
 */
#include "zarn-api/groups.h"

#include <algorithm>

#include "platform/errors/text.h"
#include "zarn-api/crud.h"

namespace zarn::api {

using platform::errors::Errorf;
using platform::errors::New;
using platform::errors::Quote;
namespace json = platform::json;

namespace {

// The group as it travels: the record's members and the optional "actors".
struct groupWire {
  std::string Name;
  std::string GroupName;
  std::string OrgName;
  std::vector<std::string> Users;
  std::vector<std::string> Clients;
  std::vector<std::string> Groups;
  // Held as raw JSON so that an absent, null or otherwise non-object "actors" can be passed over
  // instead of failing the parse.
  Value Actors;

  ZARN_JSON_FIELDS(json::F("name", &groupWire::Name, json::kOmitEmpty),
                   json::F("groupname", &groupWire::GroupName, json::kOmitEmpty),
                   json::F("orgname", &groupWire::OrgName, json::kOmitEmpty),
                   json::F("users", &groupWire::Users, json::kOmitEmpty),
                   json::F("clients", &groupWire::Clients, json::kOmitEmpty),
                   json::F("groups", &groupWire::Groups, json::kOmitEmpty),
                   json::F("actors", &groupWire::Actors, json::kOmitEmpty))
};

// No kOmitEmpty here: removing the last member of a list has to send that list as empty, not leave
// it out.
struct actorLists {
  std::vector<std::string> Users;
  std::vector<std::string> Clients;
  std::vector<std::string> Groups;
  ZARN_JSON_FIELDS(json::F("users", &actorLists::Users), json::F("clients", &actorLists::Clients),
                   json::F("groups", &actorLists::Groups))
};

struct groupUpdateBody {
  actorLists Actors;
  std::string GroupName;
  ZARN_JSON_FIELDS(json::F("actors", &groupUpdateBody::Actors), json::F("groupname", &groupUpdateBody::GroupName))
};

// Appends the names not yet present, keeping the existing order; duplicates within names are added
// once.
void merge(std::vector<std::string>& into, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(n);
  }
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Returns a reference into g, so edits change the group and g must outlive it. Any kind other than
// "user" or "client" selects Groups, which is why callers check the kind first.
std::vector<std::string>& membersOf(Group& g, const std::string& kind) {
  if (kind == "user") return g.Users;
  if (kind == "client") return g.Clients;
  return g.Groups;
}

detail::crud<Group> groups(const Client* c) { return {*c, "/groups"}; }

}  // namespace

Value Group::toJSON() const {
  // The null Value() stands for "actors", which is omitted, so a group is written with its lists
  // at the top level.
  return json::ToJSON(groupWire{Name, GroupName, OrgName, Users, Clients, Groups, Value()});
}

Result<Group> Group::fromJSON(const Value& v, json::Mode mode) {
  groupWire w;
  if (auto st = json::FromJSON(v, w, mode); !st) return Fail(st.error());
  Group g{std::move(w.Name), std::move(w.GroupName), std::move(w.OrgName),
          std::move(w.Users), std::move(w.Clients),  std::move(w.Groups)};
  // Joins both sources without duplicates: "users" ["a"] with actors.users ["a","b"] gives
  // ["a","b"].
  if (w.Actors.is_object()) {
    actorLists a;
    if (auto st = json::FromJSON(w.Actors, a, mode); !st) return Failf("zarn: group actors: {}", st.error());
    merge(g.Users, a.Users);
    merge(g.Clients, a.Clients);
    merge(g.Groups, a.Groups);
  }
  return g;
}

// Accepts singular and plural but returns the singular, the one form changeMembers takes.
Result<MemberKind> ParseMemberKind(std::string_view s) {
  if (s == "user" || s == "users") return MemberKind("user");
  if (s == "client" || s == "clients") return MemberKind("client");
  if (s == "group" || s == "groups") return MemberKind("group");
  return Failf("zarn: unknown member kind {}: want user, client, or group", Quote(s));
}

Outcome<NameURLs> GroupsService::List(const Context& ctx) const { return groups(c).list(ctx); }

Outcome<Group> GroupsService::Get(const Context& ctx, std::string_view name) const {
  return groups(c).get(ctx, name);
}

Outcome<Nothing> GroupsService::Create(const Context& ctx, std::string_view name) const {
  return detail::reshape<Nothing>(groups(c).create(ctx, Value{{"groupname", std::string(name)}}));
}

Outcome<Group> GroupsService::Update(const Context& ctx, const Group& group) const {
  // Name takes precedence over GroupName. The chosen one serves as both path and "groupname" in
  // the body, so this call does not rename a group.
  const std::string& name = group.Name.empty() ? group.GroupName : group.Name;
  if (name.empty()) return detail::failed<Group>(New("zarn: group requires a Name or GroupName to update"));
  groupUpdateBody body{actorLists{group.Users, group.Clients, group.Groups}, name};
  return groups(c).update(ctx, name, body);
}

Outcome<Nothing> GroupsService::Delete(const Context& ctx, std::string_view name) const {
  return groups(c).remove(ctx, name);
}

Outcome<MemberChange> GroupsService::AddMembers(const Context& ctx, std::string_view group, std::string_view kind,
                                                const std::vector<std::string>& names) const {
  return changeMembers(ctx, group, kind, names, true);
}

Outcome<MemberChange> GroupsService::RemoveMembers(const Context& ctx, std::string_view group,
                                                   std::string_view kind,
                                                   const std::vector<std::string>& names) const {
  return changeMembers(ctx, group, kind, names, false);
}

// Sorts the requested names into Unchanged, Changed and Dropped. All arguments are checked before
// the first request, so invalid input never reaches the server.
Outcome<MemberChange> GroupsService::changeMembers(const Context& ctx, std::string_view group,
                                                   std::string_view kind, const std::vector<std::string>& names,
                                                   bool add) const {
  if (group.empty()) return detail::failed<MemberChange>(New("zarn: group name must not be empty"));
  if (kind != "user" && kind != "client" && kind != "group") {
    return detail::failed<MemberChange>(
        Errorf("zarn: unknown member kind {}: want user, client, or group", Quote(kind)));
  }
  std::vector<std::string> unique;
  for (const auto& n : names) {
    if (n.empty()) return detail::failed<MemberChange>(New("zarn: member name must not be empty"));
    // Drops repeats, so a name given twice is reported once.
    if (!has(unique, n)) unique.push_back(n);
  }
  MemberChange change;
  // With no names there is nothing to do, and an empty change is returned without a request.
  if (unique.empty()) {
    Outcome<MemberChange> out;
    out.value = std::move(change);
    return out;
  }
  const std::string k(kind);

  auto got = Get(ctx, group);
  if (got.err) return detail::reshape<MemberChange>(std::move(got));
  Group g = std::move(got.value);
  std::vector<std::string> pending;
  for (const auto& n : unique) {
    // True when the wish is already met: the name is present on add, or absent on remove. Adding b
    // and c to a group holding a and b puts b in Unchanged and c in pending.
    if (has(membersOf(g, k), n) == add) {
      change.Unchanged.push_back(n);
    } else {
      pending.push_back(n);
    }
  }
  // Nothing is left to change, so no update is sent and the outcome is that of the read.
  if (pending.empty()) {
    return detail::reshape<MemberChange>(std::move(got), std::move(change));
  }

  auto& members = membersOf(g, k);
  if (add) {
    merge(members, pending);
  } else {
    // remove_if moves the names to keep to the front, and erase cuts off the rest.
    members.erase(std::remove_if(members.begin(), members.end(), [&](const std::string& m) { return has(pending, m); }),
                  members.end());
  }
  // Update prefers Name for its path, so setting it keeps the PUT on the group that was asked for,
  // whatever name the reply carried.
  g.Name = std::string(group);
  // The update carries all three lists in full, so the two kinds not being edited must be sent
  // just as they were read.
  auto put = Update(ctx, g);
  if (put.err) return detail::reshape<MemberChange>(std::move(put));

  auto back = Get(ctx, group);
  if (back.err) {
    // The text says that the update went through, so a caller does not take this for a change that
    // never happened. It is built before back is moved from.
    auto err = Errorf("zarn: group {} was updated, but reading it back failed: {}", Quote(group), back.err);
    auto out = detail::reshape<MemberChange>(std::move(back));
    out.err = err;
    return out;
  }
  // Judges by the group as read back, not by what was sent. If c and d were to be added and only c
  // is there now, c goes to Changed and d to Dropped; on removal, a name still present is Dropped.
  for (const auto& n : pending) {
    if (has(membersOf(back.value, k), n) == add) {
      change.Changed.push_back(n);
    } else {
      change.Dropped.push_back(n);
    }
  }
  return detail::reshape<MemberChange>(std::move(back), std::move(change));
}

}  // namespace zarn::api
