// Groups of the organisation and changes to their membership.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/attributes.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct Group {
  std::string Name;
  std::string GroupName;
  std::string OrgName;
  std::vector<std::string> Users;
  std::vector<std::string> Clients;
  std::vector<std::string> Groups;

  // The reply may also list members under "actors"; they are merged into the three lists
  // after the top-level entries.
  Value toJSON() const;
  static Result<Group> fromJSON(const Value& v, platform::json::Mode mode);
};

// MemberKind is "user", "client" or "group".
using MemberKind = std::string;

// ParseMemberKind accepts a kind in the singular or the plural and gives the singular.
Result<MemberKind> ParseMemberKind(std::string_view s);

// MemberChange says what a membership change did to each name.
struct MemberChange {
  std::vector<std::string> Changed;
  std::vector<std::string> Unchanged;
  std::vector<std::string> Dropped;  // asked for, but the server did not apply it
};

struct GroupsService {
  explicit GroupsService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<Group> Get(const Context& ctx, std::string_view name) const;
  Outcome<Nothing> Create(const Context& ctx, std::string_view name) const;
  // Update writes the group's members (Name, else GroupName, names the group).
  Outcome<Group> Update(const Context& ctx, const Group& group) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
  Outcome<MemberChange> AddMembers(const Context& ctx, std::string_view group, std::string_view kind,
                                   const std::vector<std::string>& names) const;
  Outcome<MemberChange> RemoveMembers(const Context& ctx, std::string_view group, std::string_view kind,
                                      const std::vector<std::string>& names) const;

 private:
  Outcome<MemberChange> changeMembers(const Context& ctx, std::string_view group, std::string_view kind,
                                      const std::vector<std::string>& names, bool add) const;
};

}  // namespace zarn::api
