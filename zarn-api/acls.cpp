/*
 * Reads access-control lists and changes them by reading the whole list once, editing it in memory
 * and writing back one permission at a time. Grant and Revoke share change(), which expands the
 * permission name, finds the target's path, fetches the ACL and sends a PUT for each entry that
 * the edit altered. The writes are separate requests, so a failure leaves the earlier ones in
 * place, and ACLChangeError reports which those were. Bad arguments are refused before a request
 * goes out.
 */
#include "zarn-api/acls.h"

#include <algorithm>

#include "platform/errors/text.h"
#include "zarn-api/crud.h"

namespace zarn::api {

using platform::errors::Errorf;
using platform::errors::Make;
using platform::errors::New;
using platform::errors::Quote;

namespace {

// For ACL::Perm, where "all" names no single entry; ExpandPerm words its own error because it does
// accept "all".
Error unknownPerm(std::string_view perm) {
  return Errorf("zarn: unknown permission {}: want one of create, read, update, delete, or grant (expand {} with ExpandPerm)",
                Quote(perm), Quote("all"));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// basePath is the request path whose "/_acl" holds the target's ACL; nothing when the
// target is incomplete.
std::optional<std::string> basePath(const Client& c, const ACLTarget& t) {
  switch (t.Scope) {
    case ACLScope::Object:
      if (t.Type.empty() || t.Name.empty()) return std::nullopt;
      return c.orgPath(PathSegment(t.Type) + "/" + PathSegment(t.Name));
    case ACLScope::Org:
      return c.orgPath("/organizations");
    case ACLScope::User:
      if (t.Name.empty()) return std::nullopt;
      return "/users/" + PathSegment(t.Name);
    default:
      return std::nullopt;
  }
}

Error incomplete(const ACLTarget& t) {
  return Errorf("zarn: incomplete ACL target {}: build one with ObjectACL, OrgACL or UserACL, with a name", t.String());
}

// addMissing appends each name not yet in list; true when something was added.
bool addMissing(std::vector<std::string>& list, const std::vector<std::string>& names) {
  bool changed = false;
  for (const auto& n : names) {
    // The search also sees names appended earlier in this loop, so a name given twice is added
    // once: {a} with {b, b} becomes {a, b}.
    if (std::find(list.begin(), list.end(), n) == list.end()) {
      list.push_back(n);
      changed = true;
    }
  }
  return changed;
}

// removeAll deletes every occurrence of the names; true when something was removed.
bool removeAll(std::vector<std::string>& list, const std::vector<std::string>& names) {
  auto end = std::remove_if(list.begin(), list.end(), [&](const std::string& s) {
    return std::find(names.begin(), names.end(), s) != names.end();
  });
  // This must be read before the erase, which invalidates the iterator.
  bool changed = end != list.end();
  list.erase(end, list.end());
  return changed;
}

}  // namespace

// The match is exact, so "Read" is refused. A single name comes back as a list of one, which lets
// change() loop the same way in both cases.
Result<std::vector<std::string>> ExpandPerm(std::string_view perm) {
  if (perm == "all") return Perms();
  for (const auto& p : Perms()) {
    if (p == perm) return std::vector<std::string>{p};
  }
  return Failf("zarn: unknown permission {}: want one of create, read, update, delete, grant, or all", Quote(perm));
}

// The pointer leads into this ACL, so edits through it change the ACL, and it must not outlive it.
Result<ACE*> ACL::Perm(std::string_view perm) {
  if (perm == "create") return &Create;
  if (perm == "read") return &Read;
  if (perm == "update") return &Update;
  if (perm == "delete") return &Delete;
  if (perm == "grant") return &Grant;
  return Fail(unknownPerm(perm));
}

// Casting const away is harmless here because the other overload only picks a member; the caller
// gets a copy.
Result<ACE> ACL::Perm(std::string_view perm) const {
  auto p = const_cast<ACL*>(this)->Perm(perm);
  if (!p) return Fail(p.error());
  return **p;
}

// Text for messages, with type and name unescaped; request paths come from basePath instead.
std::string ACLTarget::String() const {
  switch (Scope) {
    case ACLScope::Object: return Type + "/" + Name;
    case ACLScope::Org: return "organization";
    case ACLScope::User: return "users/" + Name;
    default: return "(no ACL target)";
  }
}

ACLTarget ObjectACL(std::string type, std::string name) {
  return ACLTarget{ACLScope::Object, std::move(type), std::move(name)};
}
ACLTarget OrgACL() { return ACLTarget{ACLScope::Org, "", ""}; }
ACLTarget UserACL(std::string name) { return ACLTarget{ACLScope::User, "", std::move(name)}; }

// With Changed holding create and read, a failed update on nodes/web ends in "(already changed:
// create, read)".
std::string ACLChangeError::Message() const {
  std::string m = "zarn: set " + Perm + " permission on " + Target.String() + ": " + Err.message();
  if (!Changed.empty()) m += " (already changed: " + join(Changed, ", ") + ")";
  return m;
}

Outcome<ACL> ACLsService::GetTarget(const Context& ctx, const ACLTarget& target) const {
  auto base = basePath(*c, target);
  if (!base) return detail::failed<ACL>(incomplete(target));
  return Do<ACL>(ctx, *c, "GET", *base + "/_acl");
}

Outcome<std::vector<std::string>> ACLsService::Grant(const Context& ctx, const ACLTarget& target,
                                                     std::string_view perm, const std::vector<std::string>& actors,
                                                     const std::vector<std::string>& groups) const {
  return change(ctx, target, perm, actors, groups, true);
}

Outcome<std::vector<std::string>> ACLsService::Revoke(const Context& ctx, const ACLTarget& target,
                                                      std::string_view perm, const std::vector<std::string>& actors,
                                                      const std::vector<std::string>& groups) const {
  return change(ctx, target, perm, actors, groups, false);
}

// Validates first, then does one GET and at most one PUT per permission. The returned names are
// the permissions written, in the order of Perms(); an empty list without an error means that
// nothing needed changing.
Outcome<std::vector<std::string>> ACLsService::change(const Context& ctx, const ACLTarget& target,
                                                      std::string_view perm, const std::vector<std::string>& actors,
                                                      const std::vector<std::string>& groups, bool grant) const {
  using Written = std::vector<std::string>;
  auto perms = ExpandPerm(perm);
  if (!perms) return detail::failed<Written>(perms.error());
  if (actors.empty() && groups.empty()) {
    return detail::failed<Written>(New("zarn: an ACL change needs at least one actor or group"));
  }
  auto base = basePath(*c, target);
  if (!base) return detail::failed<Written>(incomplete(target));

  auto got = Do<ACL>(ctx, *c, "GET", *base + "/_acl");
  if (got.err) return detail::reshape<Written>(std::move(got));
  ACL acl = std::move(got.value);

  Outcome<Written> out;
  // The response of the GET stands in when no PUT follows; otherwise a later response replaces it.
  out.response = std::move(got.response);
  for (const auto& p : *perms) {
    // Dereferenced unchecked because ExpandPerm yields only names that ACL::Perm knows. A name
    // added to Perms() needs its branch there too.
    ACE* ace = *acl.Perm(p);
    bool changed = grant ? addMissing(ace->Actors, actors) : removeAll(ace->Actors, actors);
    // The call stands left of the || so that it runs even when the actors changed; the other way
    // round, short-circuiting would skip the groups.
    changed = (grant ? addMissing(ace->Groups, groups) : removeAll(ace->Groups, groups)) || changed;
    // Granting what is already there, or revoking what is absent, sends no PUT.
    if (!changed) continue;
    Value body = Value::object();
    // The entry is sent whole, with the actors and groups that stay, under its permission name as
    // the single key.
    body[p] = platform::json::ToJSON(*ace);
    auto put = Do<Value>(ctx, *c, "PUT", *base + "/_acl/" + PathSegment(p), body);
    // Taken before the error check, so a failed PUT still hands its response to the caller.
    if (put.response) out.response = std::move(put.response);
    if (put.err) {
      out.err = Make<ACLChangeError>(target, p, out.value, put.err);
      return out;
    }
    out.value.push_back(p);
  }
  return out;
}

}  // namespace zarn::api
