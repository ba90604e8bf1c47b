// Users at the server root, their keys and the organisations they belong to. A user's
// signing identity stays in State::users with the public half of its "default" key; the
// record and key collection in State::userDocs and State::userKeys.
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

// st.users decides whether a user exists. userDocs and userKeys hang on the same name and may have
// no entry for it, so the routes test st.users before they use either.
void users(ZarnServer& s) {
  // self or superuser: the user's own record, keys and organisations.
  auto selfOrSuper = [](const State& st, const Request& req, Reply& r) {
    // Callers run this before looking the user up, so a signer who is neither gets 403 whether or
    // not the name exists.
    if (isSuperuser(st, req.userID) || req.userID == req.params.at("name")) return true;
    r.Error(403, "'" + req.userID + "' may not act on user '" + req.params.at("name") + "'");
    return false;
  };
  auto userDoc = [](const State& st, const std::string& name) {
    auto it = st.userDocs.find(name);
    // A user added through ZarnServer::AddUser has an identity but no record, and is answered with
    // just the username.
    return it == st.userDocs.end() ? Value{{"username", name}} : it->second;
  };

  s.Route("GET", "/users", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, id] : st.users) out[name] = s.URL() + "/users/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/users", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "username");
    if (name.empty()) return r.Error(400, "Field 'username' missing");
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      // The test and the insert below share one callback. A refused duplicate leaves the existing
      // identity and record alone.
      if (st.users.count(name)) return r.Error(409, "User already exists");
      Identity id{str(body, "public_key"), false};
      Value reply{{"uri", s.URL() + "/users/" + name}};
      // A generated pair takes precedence over a public_key in the body. The private half goes out
      // in this reply and is not put into the stored state, so the client must keep it.
      if (flag(body, "create_key")) {
        KeyPair p = NewKeyPair();
        id.publicKeyPEM = p.publicPEM;
        reply["hulo_key"] = Value{{"name", "default"}, {"public_key", p.publicPEM}, {"private_key", p.privatePEM},
                                  {"expiration_date", "infinity"}};
      }
      Value doc = body;
      // Taken out before the record is stored, because GET returns that record as it stands.
      for (const char* k : {"password", "create_key", "public_key", "private_key"}) doc.erase(k);
      st.userDocs[name] = doc;
      st.users[name] = id;
      r.SetJSON(201, reply);
    });
  });
  s.Route("GET", "/users/{name}", [&s, selfOrSuper, userDoc](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!selfOrSuper(st, req, r)) return;
      if (!st.users.count(req.params.at("name"))) return r.Error(404, "Cannot load user " + req.params.at("name"));
      r.SetJSON(200, userDoc(st, req.params.at("name")));
    });
  });
  s.Route("PUT", "/users/{name}", [&s, selfOrSuper](const Request& req, Reply& r) {
    Value body = req.JSON();
    if (!body.is_object()) return r.Error(400, "a user must be a JSON object");
    s.WithState([&](State& st) {
      if (!selfOrSuper(st, req, r)) return;
      const std::string& name = req.params.at("name");
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      // The record is replaced, not merged: a field left out of the body is gone afterwards. The
      // identity in st.users is not touched, so a public_key sent here does not change the key the
      // user signs with.
      Value doc = body;
      for (const char* k : {"password", "create_key", "public_key", "private_key"}) doc.erase(k);
      // The path decides the name: a body with username "bob" sent to /users/alice is stored as
      // "alice".
      doc["username"] = name;
      st.userDocs[name] = doc;
      r.SetJSON(200, doc);
    });
  });
  s.Route("DELETE", "/users/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superuserOnly(st, req, r)) return;
      const std::string& name = req.params.at("name");
      // erase returns the number removed, so lookup and removal are one step and 0 means there was
      // no such user.
      if (!st.users.erase(name)) return r.Error(404, "Cannot load user " + name);
      st.userDocs.erase(name);
      st.userKeys.erase(name);
      // Memberships go by name, so one left behind would pass to a later user created under the
      // same name.
      for (auto& [orgName, org] : st.orgs) org.objects[kOrgMembers].erase(name);
      r.SetJSON(200, Value{{"username", name}});
    });
  });
  s.Route("GET", "/users/{name}/organizations", [&s, selfOrSuper](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!selfOrSuper(st, req, r)) return;
      const std::string& name = req.params.at("name");
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      Value out = Value::array();
      for (const auto& [orgName, org] : st.orgs) {
        // Uses find because org is const here and operator[] would need to insert; an organisation
        // without a member collection is skipped.
        auto m = org.objects.find(kOrgMembers);
        if (m == org.objects.end() || !m->second.count(name)) continue;
        out.push_back(Value{{"organization", Value{{"name", orgName}, {"full_name", org.fullName}}}});
      }
      r.SetJSON(200, out);
    });
  });
  InstallKeyRoutes(s, "/users/{name}/keys",
                   [selfOrSuper](State& st, const Request& req, Reply& r) -> std::optional<KeyScope> {
                     if (!selfOrSuper(st, req, r)) return std::nullopt;
                     auto it = st.users.find(req.params.at("name"));
                     if (it == st.users.end()) {
                       r.Error(404, "Cannot load user " + req.params.at("name"));
                       return std::nullopt;
                     }
                     // The scope points at the user's entries in State rather than at copies.
                     // Indexing userKeys creates an empty collection for a user who has none yet,
                     // and the lookup above makes sure this happens only for existing users.
                     return KeyScope{&st.userKeys[it->first], &it->second};
                   });
}

}  // namespace zarn::testing::routes
