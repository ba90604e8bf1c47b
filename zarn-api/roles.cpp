/*
 * Forwards each role operation to the shared CRUD helper, bound to the service's client and the
 * "/roles" path. Create passes the outcome through reshape to drop its value, and Update addresses
 * the role by the record's own Name.
 */
#include "zarn-api/roles.h"

#include "zarn-api/crud.h"

namespace zarn::api {

namespace {
detail::crud<Role> roles(const Client* c) { return {*c, "/roles"}; }
}  // namespace

Outcome<NameURLs> RolesService::List(const Context& ctx) const { return roles(c).list(ctx); }
Outcome<Role> RolesService::Get(const Context& ctx, std::string_view name) const { return roles(c).get(ctx, name); }
Outcome<Nothing> RolesService::Create(const Context& ctx, const Role& role) const {
  return detail::reshape<Nothing>(roles(c).create(ctx, role));
}
Outcome<Role> RolesService::Update(const Context& ctx, const Role& role) const {
  return roles(c).update(ctx, role.Name, role);
}
Outcome<Nothing> RolesService::Delete(const Context& ctx, std::string_view name) const {
  return roles(c).remove(ctx, name);
}

}  // namespace zarn::api
