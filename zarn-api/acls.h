// Access-control lists of objects, of the organisation and of users, and changes to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/errors.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct ACE {
  std::vector<std::string> Actors;
  std::vector<std::string> Groups;

  ZARN_JSON_FIELDS(platform::json::F("actors", &ACE::Actors), platform::json::F("groups", &ACE::Groups))
};

// The permission names in their fixed order.
inline const std::vector<std::string>& Perms() {
  static const std::vector<std::string> perms = {"create", "read", "update", "delete", "grant"};
  return perms;
}

// ExpandPerm turns "all" into the five permissions and checks any other name.
Result<std::vector<std::string>> ExpandPerm(std::string_view perm);

struct ACL {
  ACE Create;
  ACE Read;
  ACE Update;
  ACE Delete;
  ACE Grant;

  ZARN_JSON_FIELDS(platform::json::F("create", &ACL::Create), platform::json::F("read", &ACL::Read),
                   platform::json::F("update", &ACL::Update), platform::json::F("delete", &ACL::Delete),
                   platform::json::F("grant", &ACL::Grant))

  // Perm is the entry of one permission ("all" is not one; expand it first).
  Result<ACE*> Perm(std::string_view perm);
  Result<ACE> Perm(std::string_view perm) const;
};

enum class ACLScope { Unset, Object, Org, User };

// ACLTarget says whose ACL is meant.
struct ACLTarget {
  ACLScope Scope = ACLScope::Unset;
  std::string Type;  // plural collection word, for objects ("nodes")
  std::string Name;

  // String is "nodes/web", "organization", "users/alice" or "(no ACL target)".
  std::string String() const;
};

ACLTarget ObjectACL(std::string type, std::string name);
ACLTarget OrgACL();
ACLTarget UserACL(std::string name);

// ACLChangeError is an ACL change that stopped part-way: Perm failed after the permissions
// in Changed were written.
class ACLChangeError final : public platform::errors::ErrorBase {
 public:
  ACLChangeError(ACLTarget target, std::string perm, std::vector<std::string> changed, Error err)
      : Target(std::move(target)), Perm(std::move(perm)), Changed(std::move(changed)), Err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }

  ACLTarget Target;
  std::string Perm;
  std::vector<std::string> Changed;
  Error Err;
};

struct ACLsService {
  explicit ACLsService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<ACL> GetTarget(const Context& ctx, const ACLTarget& target) const;
  // Grant adds the actors and groups to each permission of perm ("all" or one name) and
  // writes the permissions that changed; it returns their names.
  Outcome<std::vector<std::string>> Grant(const Context& ctx, const ACLTarget& target, std::string_view perm,
                                          const std::vector<std::string>& actors,
                                          const std::vector<std::string>& groups) const;
  // Revoke removes every occurrence of the actors and groups.
  Outcome<std::vector<std::string>> Revoke(const Context& ctx, const ACLTarget& target, std::string_view perm,
                                           const std::vector<std::string>& actors,
                                           const std::vector<std::string>& groups) const;

 private:
  Outcome<std::vector<std::string>> change(const Context& ctx, const ACLTarget& target, std::string_view perm,
                                           const std::vector<std::string>& actors,
                                           const std::vector<std::string>& groups, bool grant) const;
};

}  // namespace zarn::api
