// Organisations, their members (org.objects["_members"]) and invitations
// (org.objects["_invites"]).
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// The guid is derived from the name, so repeated reads agree without storing it: an organisation
// "acme" gets "0000acme".
Value orgDoc(const Org& o) { return Value{{"name", o.name}, {"full_name", o.fullName}, {"guid", "0000" + o.name}}; }

}  // namespace

void organizations(ZarnServer& s) {
  s.Route("GET", "/organizations", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, o] : st.orgs) out[name] = s.ServerURL(name);
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "name");
    // Checked before the state is touched, so a missing name gives 400 even to a caller who is not
    // a superuser.
    if (name.empty()) return r.Error(400, "Field 'name' missing");
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      // Must come before the [] below, which creates the entry and would otherwise hand back an
      // existing organisation to be overwritten.
      if (st.orgs.count(name)) return r.Error(409, "Organization already exists");
      Org& o = st.orgs[name];
      o.name = name;
      // An absent or empty full_name falls back to the short name, so the organisation always has
      // one to show.
      o.fullName = str(body, "full_name").empty() ? name : str(body, "full_name");
      // A new organisation starts with one client, named after it: "acme" gets "acme-validator".
      // Only the public key is stored with that client; the private key goes out in this reply and
      // is not kept in the organisation.
      KeyPair p = NewKeyPair();
      o.clients[name + "-validator"] = Identity{p.publicPEM, true};
      r.SetJSON(201, Value{{"uri", s.ServerURL(name)}, {"clientname", name + "-validator"}, {"private_key", p.privatePEM}});
    });
  });
  s.Route("GET", "/organizations/{org}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      // find, unlike [], leaves the map alone, so an unknown name gives 404 and no empty
      // organisation appears.
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      r.SetJSON(200, orgDoc(it->second));
    });
  });
  s.Route("PUT", "/organizations/{org}", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      // Only the full name can change. An absent or empty value leaves it as it was, and the reply
      // is still 200 with the current document.
      if (!str(body, "full_name").empty()) it->second.fullName = str(body, "full_name");
      r.SetJSON(200, orgDoc(it->second));
    });
  });
  s.Route("DELETE", "/organizations/{org}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      // Built before the erase. The organisation's clients and objects go with it, while the
      // accounts in st.users stay.
      Value gone = orgDoc(it->second);
      st.orgs.erase(it);
      r.SetJSON(200, gone);
    });
  });

  // Members of the organisation.
  s.Route("GET", "/organizations/{org}/users", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::array();
      // Membership is the presence of the key, so the value is not read. Each name is wrapped as
      // {"user": {"username": name}}.
      for (const auto& [name, v] : st.orgs[req.params.at("org")].objects[kOrgMembers])
        out.push_back(Value{{"user", Value{{"username", name}}}});
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/users", [&s](const Request& req, Reply& r) {
    std::string name = str(req.JSON(), "username");
    s.WithState([&](State& st) {
      // Adding a member directly needs both checks to pass. They run from left to right, and the
      // second is skipped when the first refuses.
      if (!orgAccess(st, req, r) || !superuserOnly(st, req, r)) return;
      // A member must already have an account on the server; this route does not create one.
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto& members = st.orgs[req.params.at("org")].objects[kOrgMembers];
      if (members.count(name)) return r.Error(409, "User '" + name + "' is already a member");
      // The value is only a placeholder. The update of a group looks names up in this same map to
      // decide which users to keep.
      members[name] = true;
      r.SetJSON(201, Value{{"uri", s.ServerURL(req.params.at("org")) + "/users/" + name}});
    });
  });
  s.Route("DELETE", "/organizations/{org}/users/{user}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& members = st.orgs[req.params.at("org")].objects[kOrgMembers];
      const std::string& name = req.params.at("user");
      // erase returns how many entries it removed, so one call both tests and deletes: 0 means the
      // user was not a member.
      if (!members.erase(name)) return r.Error(404, "Cannot find a user " + name + " in organization " + req.params.at("org"));
      auto doc = st.userDocs.find(name);
      // Answers with the user's document, or with the bare username when none is stored. Only the
      // membership is removed; the account and its document remain.
      r.SetJSON(200, doc == st.userDocs.end() ? Value{{"username", name}} : doc->second);
    });
  });

  // Invitations.
  s.Route("GET", "/organizations/{org}/association_requests", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::array();
      // Invitations are stored as id to username; the organisation's name is added from the path.
      for (const auto& [id, user] : st.orgs[req.params.at("org")].objects["_invites"])
        out.push_back(Value{{"id", id}, {"username", user}, {"orgname", req.params.at("org")}});
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/association_requests", [&s](const Request& req, Reply& r) {
    std::string name = str(req.JSON(), "user");
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto& invites = st.orgs[req.params.at("org")].objects["_invites"];
      // The map is keyed by invitation id, so finding an earlier invitation for the same user
      // takes a scan of the values.
      for (const auto& [id, user] : invites) {
        if (user == name) return r.Error(409, "The association already exists");
      }
      // The counter belongs to the whole server state, so ids do not repeat between organisations.
      // It advances only after the checks, so a refused request uses up no number.
      std::string id = "inv" + std::to_string(st.nextInvite++);
      invites[id] = name;
      r.SetJSON(201, Value{{"uri", s.ServerURL(req.params.at("org")) + "/association_requests/" + id}});
    });
  });
  s.Route("DELETE", "/organizations/{org}/association_requests/{id}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& invites = st.orgs[req.params.at("org")].objects["_invites"];
      // As with members, a count of 0 from erase means there was no such id. Withdrawing an
      // invitation leaves the members unchanged.
      if (!invites.erase(req.params.at("id"))) return r.Error(404, "Cannot find association request " + req.params.at("id"));
      r.SetJSON(200, Value{{"id", req.params.at("id")}});
    });
  });
}

}  // namespace zarn::testing::routes
