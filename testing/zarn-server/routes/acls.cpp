// Access-control lists: one per object, one for the organisation, one per user. An ACL is
// made with every permission open to the "admins" group the first time it is read, and a
// PUT to .../_acl/{perm} replaces that one permission. Object ACLs live in
// org.objects["_acls"] under "type/name" (the organisation's under "organization").
#include <memory>

#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

const char* const kPerms[] = {"create", "read", "update", "delete", "grant"};

Value defaultACL() {
  Value acl = Value::object();
  for (const char* p : kPerms) acl[p] = Value{{"actors", Value::array()}, {"groups", Value::array({"admins"})}};
  return acl;
}

bool knownPerm(const std::string& p) {
  for (const char* k : kPerms) {
    if (p == k) return true;
  }
  return false;
}

// objectExists: the families keep their objects in org.objects by plural name; clients are
// signing identities.
bool objectExists(const Org& org, const std::string& type, const std::string& name) {
  if (type == "clients") return org.clients.count(name) > 0;
  auto kind = org.objects.find(type);
  return kind != org.objects.end() && kind->second.count(name) > 0;
}

// putPerm checks the body {perm: {"actors": [...], "groups": [...]}} and stores it.
void putPerm(Value& acl, const Request& req, Reply& r) {
  const std::string& perm = req.params.at("perm");
  if (!knownPerm(perm)) return r.Error(400, "unknown permission '" + perm + "'");
  Value body = req.JSON();
  if (!body.is_object() || !body.contains(perm) || !body[perm].is_object()) {
    return r.Error(400, "the body must be {\"" + perm + "\": {\"actors\": [...], \"groups\": [...]}}");
  }
  Value ace = Value::object();
  for (const char* list : {"actors", "groups"}) {
    const Value& v = body[perm].contains(list) ? body[perm][list] : Value::array();
    if (!v.is_array()) return r.Error(400, std::string("'") + list + "' must be a list of names");
    for (const auto& e : v) {
      if (!e.is_string()) return r.Error(400, std::string("'") + list + "' must be a list of names");
    }
    ace[list] = v;
  }
  acl[perm] = ace;
  r.SetJSON(200, Value{{perm, ace}});
}

}  // namespace

void acls(ZarnServer& s) {
  // on finds the ACL of an org-scoped key, or replies 404.
  auto on = [&s](const Request& req, Reply& r, const std::string& type, const std::string& name, auto f) {
    s.WithState([&](State& st) {
      auto org = st.orgs.find(req.params.at("org"));
      if (org == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      std::string key = type.empty() ? "organization" : type + "/" + name;
      if (!type.empty() && !objectExists(org->second, type, name)) {
        return r.Error(404, "Cannot load " + type + " " + name);
      }
      auto& acls = org->second.objects["_acls"];
      auto it = acls.find(key);
      if (it == acls.end()) it = acls.emplace(key, defaultACL()).first;
      f(it->second);
    });
  };

  s.Route("GET", "/organizations/{org}/{type}/{name}/_acl", [on](const Request& req, Reply& r) {
    on(req, r, req.params.at("type"), req.params.at("name"), [&](Value& acl) { r.SetJSON(200, acl); });
  });
  s.Route("PUT", "/organizations/{org}/{type}/{name}/_acl/{perm}", [on](const Request& req, Reply& r) {
    on(req, r, req.params.at("type"), req.params.at("name"), [&](Value& acl) { putPerm(acl, req, r); });
  });
  s.Route("GET", "/organizations/{org}/organizations/_acl", [on](const Request& req, Reply& r) {
    on(req, r, "", "", [&](Value& acl) { r.SetJSON(200, acl); });
  });
  s.Route("PUT", "/organizations/{org}/organizations/_acl/{perm}", [on](const Request& req, Reply& r) {
    on(req, r, "", "", [&](Value& acl) { putPerm(acl, req, r); });
  });

  // Users live at the server root; their ACLs are kept here.
  auto userACLs = std::make_shared<std::map<std::string, Value>>();
  auto onUser = [&s, userACLs](const Request& req, Reply& r, auto f) {
    s.WithState([&](State& st) {
      const std::string& name = req.params.at("name");
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto it = userACLs->find(name);
      if (it == userACLs->end()) it = userACLs->emplace(name, defaultACL()).first;
      f(it->second);
    });
  };
  s.Route("GET", "/users/{name}/_acl", [onUser](const Request& req, Reply& r) {
    onUser(req, r, [&](Value& acl) { r.SetJSON(200, acl); });
  });
  s.Route("PUT", "/users/{name}/_acl/{perm}", [onUser](const Request& req, Reply& r) {
    onUser(req, r, [&](Value& acl) { putPerm(acl, req, r); });
  });
}

}  // namespace zarn::testing::routes
