// Groups of an organisation: org.objects["groups"] holds each group's members by kind.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// Builds the served form of a group. A group just created is stored as {}, so each missing kind is
// shown as an empty list. The contains test is needed because reading an absent key from a const
// Value is not allowed.
Value groupDoc(const std::string& org, const std::string& name, const Value& stored) {
  Value g{{"name", name}, {"groupname", name}, {"orgname", org}};
  for (const char* kind : {"users", "clients", "groups"}) g[kind] = stored.contains(kind) ? stored[kind] : Value::array();
  return g;
}

}  // namespace

void groups(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/groups", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      // The access check has to come before st.orgs[...], since [] would insert an organisation
      // for an unknown name.
      if (!orgAccess(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, g] : st.orgs[req.params.at("org")].objects["groups"])
        out[name] = s.ServerURL(req.params.at("org")) + "/groups/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/groups", [&s](const Request& req, Reply& r) {
    std::string name = str(req.JSON(), "groupname");
    // Answered before the access check, so a request without a group name gets 400 whoever sends
    // it.
    if (name.empty()) return r.Error(400, "Field 'groupname' missing");
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& groups = st.orgs[req.params.at("org")].objects["groups"];
      if (groups.count(name)) return r.Error(409, "Group already exists");
      // Only the name is taken from the body. The new group has no members until a PUT sets them.
      groups[name] = Value::object();
      r.SetJSON(201, Value{{"uri", s.ServerURL(req.params.at("org")) + "/groups/" + name}});
    });
  });
  s.Route("GET", "/organizations/{org}/groups/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& groups = st.orgs[req.params.at("org")].objects["groups"];
      auto it = groups.find(req.params.at("name"));
      if (it == groups.end()) return r.Error(404, "Cannot load group " + req.params.at("name"));
      r.SetJSON(200, groupDoc(req.params.at("org"), it->first, it->second));
    });
  });
  // An update keeps only actors that exist: users who are members of the org, clients of
  // the org and its groups; others are dropped silently, as the real server does.
  s.Route("PUT", "/organizations/{org}/groups/{name}", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Org& org = st.orgs[req.params.at("org")];
      auto& groups = org.objects["groups"];
      auto it = groups.find(req.params.at("name"));
      if (it == groups.end()) return r.Error(404, "Cannot load group " + req.params.at("name"));
      // A body without an actors object counts as one with no actors, so the update empties the
      // group.
      Value actors = body.is_object() && body.contains("actors") && body["actors"].is_object() ? body["actors"] : Value::object();
      Value stored = Value::object();
      // The lists are replaced, not merged: sending only users clears clients and groups. The
      // kinds must match those that groupDoc reads, or a stored list would not be shown.
      for (const char* kind : {"users", "clients", "groups"}) {
        // With users ["a", "b"] sent and only "a" a member of the org, the stored list is ["a"].
        Value keep = Value::array();
        if (actors.contains(kind) && actors[kind].is_array()) {
          for (const auto& n : actors[kind]) {
            // Skipped like an unknown name, because get<std::string> would throw on another type.
            if (!n.is_string()) continue;
            std::string name = n.get<std::string>();
            // Each kind has its own register: users are sought among the org's members and not
            // among all accounts, clients in org.clients, and groups in the map being updated, so
            // a group may name itself.
            bool exists = std::string(kind) == "users"     ? org.objects[kOrgMembers].count(name) > 0
                          : std::string(kind) == "clients" ? org.clients.count(name) > 0
                                                           : groups.count(name) > 0;
            if (exists) keep.push_back(name);
          }
        }
        stored[kind] = keep;
      }
      it->second = stored;
      // Returns the filtered lists, which is how a client can tell that names were dropped. The
      // group keeps its name, as nothing but actors is read from the body.
      r.SetJSON(200, groupDoc(org.name, it->first, stored));
    });
  });
  s.Route("DELETE", "/organizations/{org}/groups/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& groups = st.orgs[req.params.at("org")].objects["groups"];
      auto it = groups.find(req.params.at("name"));
      if (it == groups.end()) return r.Error(404, "Cannot load group " + req.params.at("name"));
      // Built before the erase, which invalidates the iterator it reads from.
      Value gone = groupDoc(req.params.at("org"), it->first, it->second);
      groups.erase(it);
      r.SetJSON(200, gone);
    });
  });
}

}  // namespace zarn::testing::routes
