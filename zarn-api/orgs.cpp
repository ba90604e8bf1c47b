/*
 * Turns organisation, membership and invitation calls into HTTP requests through the shared Do
 * helper, which is given the reply type to decode. Calls on organisations themselves, and the list
 * of a user's organisations, use server-wide paths; membership and invitation calls go through the
 * client's orgPath. Where the reply's shape differs from what callers get, detail::reshape swaps
 * the decoded value for a plain list or for Nothing.
 */
#include "zarn-api/orgs.h"

#include "zarn-api/crud.h"

namespace zarn::api {

namespace json = platform::json;

namespace {

std::string orgRoot(std::string_view name) { return "/organizations/" + PathSegment(name); }

// The member list nests each user under a "user" key, so this row type exists only to reach the
// name inside.
struct memberRow {
  OrgUser User;
  ZARN_JSON_FIELDS(json::F("user", &memberRow::User))
};

struct orgRow {
  // The type is qualified because the member has the same name; a plain "Org Org" would change
  // what the name means inside the struct.
  api::Org Org;
  ZARN_JSON_FIELDS(json::F("organization", &orgRow::Org))
};

}  // namespace

Outcome<NameURLs> OrgsService::List(const Context& ctx) const {
  return Do<NameURLs>(ctx, *c, "GET", "/organizations");
}

Outcome<Org> OrgsService::Get(const Context& ctx, std::string_view name) const {
  return Do<Org>(ctx, *c, "GET", orgRoot(name));
}

Outcome<OrgCreateResult> OrgsService::Create(const Context& ctx, const Org& org) const {
  return Do<OrgCreateResult>(ctx, *c, "POST", "/organizations", org);
}

Outcome<Org> OrgsService::Update(const Context& ctx, const Org& org) const {
  // org.Name gives the path as well as the body's name, so this call has no way to state an old
  // and a new name.
  return Do<Org>(ctx, *c, "PUT", orgRoot(org.Name), org);
}

Outcome<Nothing> OrgsService::Delete(const Context& ctx, std::string_view name) const {
  return detail::reshape<Nothing>(Do<Value>(ctx, *c, "DELETE", orgRoot(name)));
}

Outcome<std::vector<std::string>> AssociationsService::ListMembers(const Context& ctx) const {
  auto rows = Do<std::vector<memberRow>>(ctx, *c, "GET", c->orgPath("/users"));
  // The names are gathered before rows is moved into reshape; they keep the order of the reply.
  std::vector<std::string> names;
  for (const auto& r : rows.value) names.push_back(r.User.Username);
  return detail::reshape(std::move(rows), std::move(names));
}

Outcome<Nothing> AssociationsService::AddMember(const Context& ctx, std::string_view user) const {
  // The key here is "username", while Invite sends the name under "user".
  return detail::reshape<Nothing>(
      Do<Value>(ctx, *c, "POST", c->orgPath("/users"), Value{{"username", std::string(user)}}));
}

Outcome<OrgUser> AssociationsService::RemoveMember(const Context& ctx, std::string_view user) const {
  return Do<OrgUser>(ctx, *c, "DELETE", c->orgPath("/users/" + PathSegment(user)));
}

Outcome<std::vector<Invitation>> AssociationsService::ListInvites(const Context& ctx) const {
  return Do<std::vector<Invitation>>(ctx, *c, "GET", c->orgPath("/association_requests"));
}

Outcome<InviteResult> AssociationsService::Invite(const Context& ctx, std::string_view user) const {
  return Do<InviteResult>(ctx, *c, "POST", c->orgPath("/association_requests"), Value{{"user", std::string(user)}});
}

Outcome<Nothing> AssociationsService::RescindInvite(const Context& ctx, std::string_view id) const {
  return detail::reshape<Nothing>(
      Do<Value>(ctx, *c, "DELETE", c->orgPath("/association_requests/" + PathSegment(id))));
}

Outcome<std::vector<Org>> AssociationsService::ListUserOrgs(const Context& ctx, std::string_view user) const {
  // This path is built by hand, without orgPath, because the answer spans organisations.
  auto rows = Do<std::vector<orgRow>>(ctx, *c, "GET", "/users/" + PathSegment(user) + "/organizations");
  std::vector<Org> orgs;
  for (auto& r : rows.value) orgs.push_back(std::move(r.Org));
  return detail::reshape(std::move(rows), std::move(orgs));
}

}  // namespace zarn::api
