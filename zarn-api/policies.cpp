/*
 * Maps policy, revision and policy group calls onto paths below the client's organisation. Reads
 * go through Do, which decodes the reply into the type named. Deletes use doRaw with no body and
 * reduce the outcome to Nothing, so the reply's content is not decoded here. PutPolicy is the
 * mixed case: raw bytes go out and a decoded revision comes back.
 */
#include "zarn-api/policies.h"

#include "zarn-api/crud.h"

namespace zarn::api {

namespace {

// Names and ids pass through PathSegment one at a time, while the fixed slashes stay outside it.
// New paths should do the same, so that a name is handled as a single segment.
std::string policyPath(const Client* c, std::string_view name) { return c->orgPath("/policies/" + PathSegment(name)); }
std::string revisionPath(const Client* c, std::string_view name, std::string_view id) {
  return c->orgPath("/policies/" + PathSegment(name) + "/revisions/" + PathSegment(id));
}
std::string groupPath(const Client* c, std::string_view group) {
  return c->orgPath("/policy_groups/" + PathSegment(group));
}
// Names a policy's place within a group, not a revision; the group decides which revision the path
// stands for.
std::string assignmentPath(const Client* c, std::string_view group, std::string_view name) {
  return c->orgPath("/policy_groups/" + PathSegment(group) + "/policies/" + PathSegment(name));
}

}  // namespace

std::string CookbookLock::BundleDirName(const std::string& name) const {
  // With name "ntp", identifier "abc" and dotted form "1.2.3" the result is "ntp-1.2.3"; without
  // the dotted form it is "ntp-abc".
  return name + "-" + (DottedDecimalIdentifier.empty() ? Identifier : DottedDecimalIdentifier);
}

Outcome<std::map<std::string, PolicyListEntry>> PoliciesService::List(const Context& ctx) const {
  return Do<std::map<std::string, PolicyListEntry>>(ctx, *c, "GET", c->orgPath("/policies"));
}
Outcome<PolicyRevisions> PoliciesService::Get(const Context& ctx, std::string_view name) const {
  return Do<PolicyRevisions>(ctx, *c, "GET", policyPath(c, name));
}
Outcome<Nothing> PoliciesService::Delete(const Context& ctx, std::string_view name) const {
  return detail::reshape<Nothing>(c->doRaw(ctx, "DELETE", policyPath(c, name), std::nullopt));
}
Outcome<PolicyRevision> PoliciesService::GetRevision(const Context& ctx, std::string_view name,
                                                     std::string_view id) const {
  return Do<PolicyRevision>(ctx, *c, "GET", revisionPath(c, name, id));
}
Outcome<Nothing> PoliciesService::DeleteRevision(const Context& ctx, std::string_view name,
                                                 std::string_view id) const {
  return detail::reshape<Nothing>(c->doRaw(ctx, "DELETE", revisionPath(c, name, id), std::nullopt));
}

Outcome<std::map<std::string, PolicyGroup>> PolicyGroupsService::List(const Context& ctx) const {
  return Do<std::map<std::string, PolicyGroup>>(ctx, *c, "GET", c->orgPath("/policy_groups"));
}
Outcome<PolicyGroup> PolicyGroupsService::Get(const Context& ctx, std::string_view group) const {
  return Do<PolicyGroup>(ctx, *c, "GET", groupPath(c, group));
}
Outcome<Nothing> PolicyGroupsService::Delete(const Context& ctx, std::string_view group) const {
  return detail::reshape<Nothing>(c->doRaw(ctx, "DELETE", groupPath(c, group), std::nullopt));
}
Outcome<PolicyRevision> PolicyGroupsService::GetPolicy(const Context& ctx, std::string_view group,
                                                       std::string_view name) const {
  // The reply is decoded as the full lock document, not just the revision id that the group
  // listing carries.
  return Do<PolicyRevision>(ctx, *c, "GET", assignmentPath(c, group, name));
}
Outcome<PolicyRevision> PolicyGroupsService::PutPolicy(const Context& ctx, std::string_view group,
                                                       std::string_view name, std::string_view lockBytes) const {
  // doRaw takes lockBytes as the body without a parse or a re-encode, so key order and unknown
  // keys survive. Only the reply is decoded.
  return detail::decodeReply<PolicyRevision>(c->doRaw(ctx, "PUT", assignmentPath(c, group, name), lockBytes));
}
Outcome<Nothing> PolicyGroupsService::DeletePolicy(const Context& ctx, std::string_view group,
                                                   std::string_view name) const {
  return detail::reshape<Nothing>(c->doRaw(ctx, "DELETE", assignmentPath(c, group, name), std::nullopt));
}

}  // namespace zarn::api
