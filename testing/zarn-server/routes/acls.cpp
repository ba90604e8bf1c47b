// Access-control lists: one per object, one for the organisation, one per user. An ACL is
// made with every permission open to the "admins" group the first time it is read (a user's
// also names the user), and a PUT to .../_acl/{perm} replaces that one permission. Object ACLs
// live in org.objects["_acls"] under "type/name" (the organisation's under "organization").
//
// Reading or changing an ACL takes its grant permission: the superuser always has it; other
// callers through the grant actors, or a grant group they belong to. The "admins" group holds
// the organisation's non-validator clients unless a group of that name was made, which then
// lists its members. Every actor and group a PUT names must exist.
#include <algorithm>
#include <memory>

#include "testing/zarn-server/access.h"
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

bool listed(const Value& list, const std::string& name) {
  return list.is_array() && std::find(list.begin(), list.end(), Value(name)) != list.end();
}

// inGroup: whether who belongs to the org's group (nested groups followed once).
bool inGroup(const Org& org, const std::string& group, const std::string& who, int depth = 0) {
  auto groups = org.objects.find("groups");
  const Value* g = nullptr;
  if (groups != org.objects.end()) {
    auto it = groups->second.find(group);
    if (it != groups->second.end()) g = &it->second;
  }
  if (!g) {
    if (group != "admins") return false;
    auto c = org.clients.find(who);
    return c != org.clients.end() && !c->second.validator;
  }
  if (listed(g->value("users", Value::array()), who) || listed(g->value("clients", Value::array()), who)) return true;
  if (depth > 4) return false;
  for (const auto& sub : g->value("groups", Value::array())) {
    if (sub.is_string() && inGroup(org, sub.get<std::string>(), who, depth + 1)) return true;
  }
  return false;
}

// mayGrant: whether the signer holds the ACL's grant permission (org is null at the root).
bool mayGrant(const State& st, const Org* org, const Value& acl, const std::string& who) {
  if (isSuperuser(st, who)) return true;
  const Value& ace = acl["grant"];
  if (listed(ace.value("actors", Value::array()), who)) return true;
  if (!org) return false;
  for (const auto& g : ace.value("groups", Value::array())) {
    if (g.is_string() && inGroup(*org, g.get<std::string>(), who)) return true;
  }
  return false;
}

bool groupExists(const Org& org, const std::string& name) {
  if (name == "admins") return true;
  auto groups = org.objects.find("groups");
  return groups != org.objects.end() && groups->second.count(name) > 0;
}

// unknownMember names the first actor or group of ace that does not exist, or "".
std::string unknownMember(const State& st, const Org* org, const Value& ace) {
  for (const auto& a : ace["actors"]) {
    std::string n = a.get<std::string>();
    bool known = st.users.count(n) > 0;
    if (org) {
      known = known || org->clients.count(n) > 0;
    } else {
      for (const auto& [name, o] : st.orgs) known = known || o.clients.count(n) > 0;
    }
    if (!known) return "actor '" + n + "'";
  }
  for (const auto& g : ace["groups"]) {
    std::string n = g.get<std::string>();
    bool known = false;
    if (org) {
      known = groupExists(*org, n);
    } else {
      for (const auto& [name, o] : st.orgs) known = known || groupExists(o, n);
    }
    if (!known) return "group '" + n + "'";
  }
  return "";
}

// putPerm checks the body {perm: {"actors": [...], "groups": [...]}} and stores it.
void putPerm(const State& st, const Org* org, Value& acl, const Request& req, Reply& r) {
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
  if (std::string missing = unknownMember(st, org, ace); !missing.empty()) {
    return r.Error(400, "Invalid ACE: " + missing + " does not exist");
  }
  acl[perm] = ace;
  r.SetJSON(200, Value{{perm, ace}});
}

}  // namespace

void acls(ZarnServer& s) {
  // on finds the ACL of an org-scoped key (404 when the object is missing) and hands it on
  // once the signer may use the org and holds its grant permission (403 otherwise).
  auto on = [&s](const Request& req, Reply& r, const std::string& type, const std::string& name, auto f) {
    s.WithState([&](State& st) {
      auto org = st.orgs.find(req.params.at("org"));
      if (org == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      if (!orgAccess(st, req, r)) return;
      std::string key = type.empty() ? "organization" : type + "/" + name;
      if (!type.empty() && !objectExists(org->second, type, name)) {
        return r.Error(404, "Cannot load " + type + " " + name);
      }
      auto& acls = org->second.objects["_acls"];
      auto it = acls.find(key);
      if (it == acls.end()) it = acls.emplace(key, defaultACL()).first;
      if (!mayGrant(st, &org->second, it->second, req.userID)) {
        return r.Error(403, "missing grant permission on " + key);
      }
      f(st, org->second, it->second);
    });
  };

  // One pair of routes per kind: a fixed kind segment keeps them ahead of the kinds' own
  // routes (a data bag item named "_acl", a cookbook version "_acl").
  for (std::string type : {"nodes", "roles", "environments", "clients", "groups", "data", "cookbooks", "policies",
                           "policy_groups"}) {
    std::string base = "/organizations/{org}/" + type + "/{name}/_acl";
    s.Route("GET", base, [on, type](const Request& req, Reply& r) {
      on(req, r, type, req.params.at("name"), [&](State&, Org&, Value& acl) { r.SetJSON(200, acl); });
    });
    s.Route("PUT", base + "/{perm}", [on, type](const Request& req, Reply& r) {
      on(req, r, type, req.params.at("name"),
         [&](State& st, Org& org, Value& acl) { putPerm(st, &org, acl, req, r); });
    });
  }
  s.Route("GET", "/organizations/{org}/organizations/_acl", [on](const Request& req, Reply& r) {
    on(req, r, "", "", [&](State&, Org&, Value& acl) { r.SetJSON(200, acl); });
  });
  s.Route("PUT", "/organizations/{org}/organizations/_acl/{perm}", [on](const Request& req, Reply& r) {
    on(req, r, "", "", [&](State& st, Org& org, Value& acl) { putPerm(st, &org, acl, req, r); });
  });

  // Users live at the server root; their ACLs are kept here.
  auto userACLs = std::make_shared<std::map<std::string, Value>>();
  auto onUser = [&s, userACLs](const Request& req, Reply& r, auto f) {
    s.WithState([&](State& st) {
      const std::string& name = req.params.at("name");
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto it = userACLs->find(name);
      if (it == userACLs->end()) {
        Value acl = defaultACL();
        for (const char* p : kPerms) acl[p]["actors"].push_back(name);
        it = userACLs->emplace(name, acl).first;
      }
      if (!mayGrant(st, nullptr, it->second, req.userID)) return r.Error(403, "missing grant permission on users/" + name);
      f(st, it->second);
    });
  };
  s.Route("GET", "/users/{name}/_acl", [onUser](const Request& req, Reply& r) {
    onUser(req, r, [&](State&, Value& acl) { r.SetJSON(200, acl); });
  });
  s.Route("PUT", "/users/{name}/_acl/{perm}", [onUser](const Request& req, Reply& r) {
    onUser(req, r, [&](State& st, Value& acl) { putPerm(st, nullptr, acl, req, r); });
  });
}

}  // namespace zarn::testing::routes
