// Clients of an organisation and their keys. A client's signing identity stays in
// org.clients with the public half of its "default" key; its key collection lives in
// org.objects under "_keys/<client>".
#include "testing/zarn-server/common.h"

namespace zarn::testing::routes {

namespace {

// The view of a client that replies share; it leaves the public key out.
Value clientDoc(const std::string& name, const Identity& id) { return Value{{"name", name}, {"validator", id.validator}}; }

}  // namespace

// Each handler calls orgAccess first within its WithState call. That call proves the org exists,
// so the st.orgs[...] lookups after it find an entry and never add one.
void clients(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/clients", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, id] : st.orgs[req.params.at("org")].clients) out[name] = s.ServerURL(req.params.at("org")) + "/clients/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/clients", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "name");
    if (name.empty()) return r.Error(400, "Field 'name' missing");
    s.WithState([&](State& st) {
      // The true opens this route to validator clients; the other routes here keep the default and
      // answer them with 403.
      if (!orgAccess(st, req, r, true)) return;
      Org& org = st.orgs[req.params.at("org")];
      if (org.clients.count(name)) return r.Error(409, "Client already exists");
      Identity id{str(body, "public_key"), flag(body, "validator")};
      Value reply = clientDoc(name, id);
      reply["uri"] = s.ServerURL(org.name) + "/clients/" + name;
      // A generated key replaces any public_key from the body. Its private half appears in this
      // reply and nowhere else, so the caller has to keep it.
      if (flag(body, "create_key")) {
        KeyPair p = NewKeyPair();
        id.publicKeyPEM = p.publicPEM;
        reply["hulo_key"] = Value{{"name", "default"}, {"public_key", p.publicPEM}, {"private_key", p.privatePEM},
                                  {"expiration_date", "infinity"}};
      }
      // Only the identity is stored. The "_keys/" collection stays absent until a key route first
      // runs and seedDefault fills it from this PEM.
      org.clients[name] = id;
      r.SetJSON(201, reply);
    });
  });
  s.Route("GET", "/organizations/{org}/clients/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& clients = st.orgs[req.params.at("org")].clients;
      auto it = clients.find(req.params.at("name"));
      if (it == clients.end()) return r.Error(404, "Cannot load client " + req.params.at("name"));
      r.SetJSON(200, clientDoc(it->first, it->second));
    });
  });
  s.Route("PUT", "/organizations/{org}/clients/{name}", [&s](const Request& req, Reply& r) {
    Value body = req.JSON();
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& clients = st.orgs[req.params.at("org")].clients;
      auto it = clients.find(req.params.at("name"));
      if (it == clients.end()) return r.Error(404, "Cannot load client " + req.params.at("name"));
      // Nothing but the validator flag changes, and a body without "validator" sets it to false.
      it->second.validator = flag(body, "validator");
      r.SetJSON(200, clientDoc(it->first, it->second));
    });
  });
  s.Route("DELETE", "/organizations/{org}/clients/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Org& org = st.orgs[req.params.at("org")];
      auto it = org.clients.find(req.params.at("name"));
      if (it == org.clients.end()) return r.Error(404, "Cannot load client " + req.params.at("name"));
      Value gone = clientDoc(it->first, it->second);
      // The keys must go with the client. If they stayed, a new client of the same name would meet
      // a collection that is not empty, seedDefault would skip it, and syncDefault would overwrite
      // the new client's PEM with the old "default" key. This also has to come before the erase
      // below, which ends the life of it->first.
      org.objects.erase("_keys/" + it->first);
      org.clients.erase(it);
      r.SetJSON(200, gone);
    });
  });
  InstallKeyRoutes(s, "/organizations/{org}/clients/{name}/keys",
                   [](State& st, const Request& req, Reply& r) -> std::optional<KeyScope> {
                     if (!orgAccess(st, req, r)) return std::nullopt;
                     Org& org = st.orgs[req.params.at("org")];
                     auto it = org.clients.find(req.params.at("name"));
                     if (it == org.clients.end()) {
                       r.Error(404, "Cannot load client " + req.params.at("name"));
                       return std::nullopt;
                     }
                     // The lookup creates an empty collection on first use, ready for seedDefault.
                     // The second pointer leads to the identity in org.clients itself, so
                     // syncDefault's change to the PEM lands there. Both are meant for use only
                     // within the WithState call that runs this function.
                     return KeyScope{&org.objects["_keys/" + it->first], &it->second};
                   });
}

}  // namespace zarn::testing::routes
