// Clients, users and their keys, groups, organisations, organisation members and
// invitations. Signing identities stay in State (orgs[].clients, users) with the public
// half of their "default" key; the rest lives in org.objects under "_"-prefixed kinds and,
// for the server root, in this file's store.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "testing/routes.h"
#include "testing/routes_extra.h"
#include "testing/zarn_server.h"

namespace zarn::testing {

// The name alone is not enough: the user must also be present in st.users, so deleting that user
// ends its superuser rights at once.
bool isSuperuser(const State& st, const std::string& who) { return who == "pivotal" && st.users.count(who); }

// Decides whether the signer may use the org named in the path, and on false has already set the
// error reply, so a caller just returns. The org is looked up first, so an unknown org gives 404
// to everyone, superusers included. Handlers rely on that: after a true result st.orgs[...] finds
// an existing entry, whereas without this check it would insert an empty organization.
bool orgAccess(const State& st, const Request& req, Reply& r, bool validatorAllowed) {
  const std::string& orgName = req.params.at("org");
  auto org = st.orgs.find(orgName);
  if (org == st.orgs.end()) {
    r.Error(404, "organization '" + orgName + "' does not exist");
    return false;
  }
  const std::string& who = req.userID;
  if (isSuperuser(st, who)) return true;
  // Clients are tried before members, so when a client and a member user share a name, the client
  // entry decides. A validator passes only where the caller sets validatorAllowed, which in this
  // file is client creation.
  if (auto c = org->second.clients.find(who); c != org->second.clients.end()) {
    if (!c->second.validator || validatorAllowed) return true;
    r.Error(403, "'" + who + "' is a validator and may only create clients");
    return false;
  }
  // Uses find, because st is const here and an org that has had no members yet may lack this
  // collection.
  auto members = org->second.objects.find(kOrgMembers);
  if (members != org->second.objects.end() && members->second.count(who)) return true;
  r.Error(403, "'" + who + "' is not a member of organization '" + orgName + "'");
  return false;
}

namespace {

// Both strings stay empty when generation or encoding fails; newKeyPair reports failure in no
// other way.
struct keyPair {
  std::string privatePEM, publicPEM;
};

// Makes a 2048-bit RSA pair and returns both halves as PEM text. The private half is written in
// the traditional RSA form and the public half as a general public key structure, so their header
// lines differ in style. Nothing is kept here: the callers store the public half and send the
// private one back in a single reply.
keyPair newKeyPair() {
  keyPair out;
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return out;
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey_traditional(priv, k, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(pub, k) == 1) {
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, which has no terminating zero.
    // The text must therefore be copied with its explicit length, and before BIO_free releases the
    // buffer.
    char* p = nullptr;
    long n = BIO_get_mem_data(priv, &p);
    out.privatePEM.assign(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(pub, &p);
    out.publicPEM.assign(p, static_cast<size_t>(n));
  }
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(k);
  // OpenSSL keeps errors in a per-thread queue; emptying it stops a failure here from being taken
  // for the failure of a later OpenSSL call on the same thread.
  ERR_clear_error();
  return out;
}

// Reads a string field leniently: a body that is not an object, a missing field and a field of
// another type all give "". Callers therefore cannot tell an absent field from an empty one, and
// treat both as not given.
std::string str(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return "";
  return v[key].get<std::string>();
}

// Only a JSON true counts. The string "true", the number 1 and a missing field all read as false.
bool flag(const Value& v, const char* key) { return v.is_object() && v.contains(key) && v[key].is_boolean() && v[key].get<bool>(); }

// The server root's own data.
struct rootStore {
  // A user in st.users may have no entry here, for instance one added to State without POST
  // /users; readers fall back to a document with just the username.
  std::map<std::string, Value> userDocs;                          // without password and keys
  // Filled on the first request to a user's key routes, not when the user is created.
  std::map<std::string, std::map<std::string, Value>> userKeys;   // by user, then key name
  // One counter serves all organizations, so invitation ids do not repeat between them: inv1 in
  // one org may be followed by inv2 in another.
  int nextInvite = 1;
};

// A key collection and the identity whose signing key follows its "default" key.
struct keyScope {
  // Both pointers are borrowed from maps in State or rootStore, so a keyScope must not be kept
  // beyond the WithState call that produced it.
  std::map<std::string, Value>* keys = nullptr;
  Identity* identity = nullptr;
};

// seedDefault gives an identity made before its key collection a "default" key.
void seedDefault(keyScope& k) {
  // Runs only on an empty collection, so keys already stored are never overwritten. The check for
  // an empty PEM matters after a client deletes its last key: syncDefault has then blanked the
  // identity, and without the check a "default" key with no content would reappear on the next
  // request.
  if (k.keys->empty() && k.identity && !k.identity->publicKeyPEM.empty()) {
    (*k.keys)["default"] = Value{{"name", "default"}, {"public_key", k.identity->publicKeyPEM},
                                 {"expiration_date", "infinity"}};
  }
}

// Copies the "default" key back into the identity, the opposite direction to seedDefault. When the
// collection has no "default" key, the identity's PEM becomes empty. Renaming "default" to "old"
// therefore has the same effect on the identity as deleting it.
void syncDefault(keyScope& k) {
  if (!k.identity) return;
  auto it = k.keys->find("default");
  k.identity->publicKeyPEM = it == k.keys->end() ? "" : str(it->second, "public_key");
}

// installKeyRoutes serves the key collection at base; scope finds it (nullptr: 404, with
// the reply already set) under the server lock.
template <typename ScopeFn>
void installKeyRoutes(ZarnServer& s, const std::string& base, ScopeFn scope) {
  // Runs one key request in a fixed order: find the scope, seed, act, sync. Seeding must come
  // first, or the sync of a still empty collection would wipe the key the identity was created
  // with. The sync also follows an error reply from f, where it merely copies the unchanged key
  // again. scope is captured by value because the handlers outlive this function call.
  auto withKeys = [&s, scope](const Request& req, Reply& r, auto f) {
    s.WithState([&](State& st) {
      std::optional<keyScope> k = scope(st, req, r);
      if (!k) return;
      seedDefault(*k);
      f(*k);
      syncDefault(*k);
    });
  };
  s.Route("GET", base, [=, &s](const Request& req, Reply& r) {
    withKeys(req, r, [&](keyScope& k) {
      Value out = Value::array();
      for (const auto& [name, v] : *k.keys) {
        // The listing gives names and links without key text. The link extends the requested path,
        // so for /users/ann/keys the key "laptop" gets a uri ending in /users/ann/keys/laptop.
        out.push_back(Value{{"name", name}, {"uri", s.URL() + req.path + "/" + name}, {"expired", false}});
      }
      r.SetJSON(200, out);
    });
  });
  // The name is checked before the state is entered, so a request without one gets 400 even if the
  // signer or the owner would have been refused.
  s.Route("POST", base, [=, &s](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "name");
    if (name.empty()) return r.Error(400, "Field 'name' missing");
    withKeys(req, r, [&](keyScope& k) {
      if (k.keys->count(name)) return r.Error(409, "Key '" + name + "' already exists");
      Value key{{"name", name}, {"expiration_date", str(body, "expiration_date")}};
      Value reply{{"uri", s.URL() + req.path + "/" + name}};
      // create_key wins over a public_key sent in the same body. The private half goes into the
      // reply only and cannot be fetched again later.
      if (flag(body, "create_key")) {
        keyPair p = newKeyPair();
        key["public_key"] = p.publicPEM;
        reply["private_key"] = p.privatePEM;
      } else {
        key["public_key"] = str(body, "public_key");
      }
      (*k.keys)[name] = key;
      r.SetJSON(201, reply);
    });
  });
  // s is not named in this handler; withKeys already holds the reference to it.
  s.Route("GET", base + "/{key}", [=](const Request& req, Reply& r) {
    withKeys(req, r, [&](keyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      r.SetJSON(200, it->second);
    });
  });
  // Updates by merging: fields that are absent or empty in the body keep their stored values, and
  // a new name moves the entry. For example, the body {"name": "b"} sent to key "a" stores the
  // same key text and date under "b" and removes "a".
  s.Route("PUT", base + "/{key}", [=](const Request& req, Reply& r) {
    Value body = req.JSON();
    withKeys(req, r, [&](keyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      // Works on a copy, and newName is a copy too, because erasing the entry below invalidates it
      // and everything it refers to.
      Value key = it->second;
      std::string newName = str(body, "name").empty() ? it->first : str(body, "name");
      if (!str(body, "expiration_date").empty()) key["expiration_date"] = str(body, "expiration_date");
      if (!str(body, "public_key").empty()) key["public_key"] = str(body, "public_key");
      Value reply;
      if (flag(body, "create_key")) {
        keyPair p = newKeyPair();
        key["public_key"] = p.publicPEM;
        // reply starts as null and turns into an object on its first write. The private half is
        // put here and not in key, so it is not stored.
        reply["private_key"] = p.privatePEM;
      }
      key["name"] = newName;
      k.keys->erase(it);
      (*k.keys)[newName] = key;
      for (const auto& [m, v] : key.items()) reply[m] = v;
      r.SetJSON(200, reply);
    });
  });
  s.Route("DELETE", base + "/{key}", [=](const Request& req, Reply& r) {
    withKeys(req, r, [&](keyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      // Copied before the erase so that the reply can show what was removed.
      Value gone = it->second;
      k.keys->erase(it);
      r.SetJSON(200, gone);
    });
  });
}

Value clientDoc(const std::string& name, const Identity& id) { return Value{{"name", name}, {"validator", id.validator}}; }

// Builds the full reply from what is stored, which is just the actor lists. A new group is stored
// as {}, so the missing lists are filled in as empty arrays and a reader finds all three kinds
// present.
Value groupDoc(const std::string& org, const std::string& name, const Value& stored) {
  Value g{{"name", name}, {"groupname", name}, {"orgname", org}};
  for (const char* kind : {"users", "clients", "groups"}) g[kind] = stored.contains(kind) ? stored[kind] : Value::array();
  return g;
}

void installClients(ZarnServer& s) {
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
      // The one route that lets a validator through: registering new clients is what such an
      // identity is for. Being allowed here does not let it list, read or change clients.
      if (!orgAccess(st, req, r, true)) return;
      Org& org = st.orgs[req.params.at("org")];
      if (org.clients.count(name)) return r.Error(409, "Client already exists");
      // This public_key is used as sent unless create_key is set, in which case the generated one
      // replaces it below, before the identity is stored.
      Identity id{str(body, "public_key"), flag(body, "validator")};
      Value reply = clientDoc(name, id);
      reply["uri"] = s.ServerURL(org.name) + "/clients/" + name;
      if (flag(body, "create_key")) {
        keyPair p = newKeyPair();
        id.publicKeyPEM = p.publicPEM;
        reply["hulo_key"] = Value{{"name", "default"}, {"public_key", p.publicPEM}, {"private_key", p.privatePEM},
                                  {"expiration_date", "infinity"}};
      }
      // Only the identity is stored. Its "default" key appears in the key collection when a key
      // route is first used, through seedDefault.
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
      // The flag is overwritten even when the body lacks it, so an update with {} turns a
      // validator into an ordinary client. The name and the key are left alone.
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
      // The key collection must go with the client. If it stayed, a new client of the same name
      // would find it non-empty, seedDefault would do nothing, and syncDefault would replace the
      // new client's key with the old one. This line also has to precede the erase of it, whose
      // name it reads.
      org.objects.erase("_keys/" + it->first);
      org.clients.erase(it);
      r.SetJSON(200, gone);
    });
  });
  installKeyRoutes(s, "/organizations/{org}/clients/{name}/keys",
                   [](State& st, const Request& req, Reply& r) -> std::optional<keyScope> {
                     if (!orgAccess(st, req, r)) return std::nullopt;
                     Org& org = st.orgs[req.params.at("org")];
                     auto it = org.clients.find(req.params.at("name"));
                     if (it == org.clients.end()) {
                       r.Error(404, "Cannot load client " + req.params.at("name"));
                       return std::nullopt;
                     }
                     // operator[] creates the collection on first use, for example "_keys/web1"
                     // for client web1, and seedDefault then fills it. The client was checked just
                     // above, so no collection is made for an unknown name.
                     return keyScope{&org.objects["_keys/" + it->first], &it->second};
                   });
}

// The handlers hold copies of the shared pointer, which keeps the store alive after installation
// has returned. Documents and keys in it are touched only inside WithState, together with the
// State entries they belong to.
void installUsers(ZarnServer& s, std::shared_ptr<rootStore> store) {
  // self or superuser: the user's own record, keys and organisations.
  auto selfOrSuper = [](const State& st, const Request& req, Reply& r) {
    // The existence of the named user is not checked here, so an ordinary user asking about
    // someone else gets 403 whether or not that name exists. The 404 checks come after this one in
    // the handlers.
    if (isSuperuser(st, req.userID) || req.userID == req.params.at("name")) return true;
    r.Error(403, "'" + req.userID + "' may not act on user '" + req.params.at("name") + "'");
    return false;
  };
  auto superOnly = [](const State& st, const Request& req, Reply& r) {
    if (isSuperuser(st, req.userID)) return true;
    r.Error(403, "only a superuser may do that; '" + req.userID + "' is not one");
    return false;
  };
  // Must be called inside WithState, as it reads the store. It does not tell an unknown user from
  // one without a document, so the caller checks st.users first.
  auto userDoc = [store](const std::string& name) {
    auto it = store->userDocs.find(name);
    return it == store->userDocs.end() ? Value{{"username", name}} : it->second;
  };

  s.Route("GET", "/users", [&s, superOnly](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, id] : st.users) out[name] = s.URL() + "/users/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/users", [&s, store, superOnly](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "username");
    if (name.empty()) return r.Error(400, "Field 'username' missing");
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      if (st.users.count(name)) return r.Error(409, "User already exists");
      Identity id{str(body, "public_key"), false};
      Value reply{{"uri", s.URL() + "/users/" + name}};
      if (flag(body, "create_key")) {
        keyPair p = newKeyPair();
        id.publicKeyPEM = p.publicPEM;
        reply["hulo_key"] = Value{{"name", "default"}, {"public_key", p.publicPEM}, {"private_key", p.privatePEM},
                                  {"expiration_date", "infinity"}};
      }
      // The document keeps whatever else the client sent, minus the password and key fields. body
      // is known to be an object here, since str found a username in it.
      Value doc = body;
      for (const char* k : {"password", "create_key", "public_key", "private_key"}) doc.erase(k);
      store->userDocs[name] = doc;
      st.users[name] = id;
      r.SetJSON(201, reply);
    });
  });
  s.Route("GET", "/users/{name}", [&s, selfOrSuper, userDoc](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!selfOrSuper(st, req, r)) return;
      if (!st.users.count(req.params.at("name"))) return r.Error(404, "Cannot load user " + req.params.at("name"));
      r.SetJSON(200, userDoc(req.params.at("name")));
    });
  });
  s.Route("PUT", "/users/{name}", [&s, store, selfOrSuper](const Request& req, Reply& r) {
    Value body = req.JSON();
    // Needed because the handler goes on to erase and set members by name, which works on objects
    // only.
    if (!body.is_object()) return r.Error(400, "a user must be a JSON object");
    s.WithState([&](State& st) {
      if (!selfOrSuper(st, req, r)) return;
      const std::string& name = req.params.at("name");
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      // The new document replaces the old one completely, so fields left out of the body are lost.
      // The username always comes from the path, so a body cannot rename the user, and key fields
      // are dropped without touching the signing key.
      Value doc = body;
      for (const char* k : {"password", "create_key", "public_key", "private_key"}) doc.erase(k);
      doc["username"] = name;
      store->userDocs[name] = doc;
      r.SetJSON(200, doc);
    });
  });
  s.Route("DELETE", "/users/{name}", [&s, store, superOnly](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      const std::string& name = req.params.at("name");
      // erase returns the number of entries removed, so it serves as the existence check as well.
      if (!st.users.erase(name)) return r.Error(404, "Cannot load user " + name);
      store->userDocs.erase(name);
      // As with clients, leftover keys would otherwise take over the identity of a later user with
      // the same name.
      store->userKeys.erase(name);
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
        auto m = org.objects.find(kOrgMembers);
        // Membership is looked up with find, so this read adds no empty member collection to the
        // orgs it passes over.
        if (m == org.objects.end() || !m->second.count(name)) continue;
        out.push_back(Value{{"organization", Value{{"name", orgName}, {"full_name", org.fullName}}}});
      }
      r.SetJSON(200, out);
    });
  });
  installKeyRoutes(s, "/users/{name}/keys",
                   [store, selfOrSuper](State& st, const Request& req, Reply& r) -> std::optional<keyScope> {
                     if (!selfOrSuper(st, req, r)) return std::nullopt;
                     auto it = st.users.find(req.params.at("name"));
                     if (it == st.users.end()) {
                       r.Error(404, "Cannot load user " + req.params.at("name"));
                       return std::nullopt;
                     }
                     // The collection is created on first use and keyed by the stored user name;
                     // the lookup above has already ruled out unknown users.
                     return keyScope{&store->userKeys[it->first], &it->second};
                   });
}

void installGroups(ZarnServer& s) {
  s.Route("GET", "/organizations/{org}/groups", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, g] : st.orgs[req.params.at("org")].objects["groups"])
        out[name] = s.ServerURL(req.params.at("org")) + "/groups/" + name;
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/groups", [&s](const Request& req, Reply& r) {
    // Just the name is read from the body. Actors sent along with it are not stored; they have to
    // be set with a PUT.
    std::string name = str(req.JSON(), "groupname");
    if (name.empty()) return r.Error(400, "Field 'groupname' missing");
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& groups = st.orgs[req.params.at("org")].objects["groups"];
      if (groups.count(name)) return r.Error(409, "Group already exists");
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
      // Missing or malformed actors become an empty object, so the update then clears all three
      // lists. A PUT replaces the membership as a whole and does not add to it.
      Value actors = body.is_object() && body.contains("actors") && body["actors"].is_object() ? body["actors"] : Value::object();
      Value stored = Value::object();
      for (const char* kind : {"users", "clients", "groups"}) {
        Value keep = Value::array();
        if (actors.contains(kind) && actors[kind].is_array()) {
          for (const auto& n : actors[kind]) {
            if (!n.is_string()) continue;
            std::string name = n.get<std::string>();
            // Each kind is checked against its own collection. With actors {"users": ["ann",
            // "bob"]} and only ann a member of the org, the stored users are ["ann"] and the other
            // two lists are empty. A group may name itself, since it is already in groups.
            bool exists = std::string(kind) == "users"     ? org.objects[kOrgMembers].count(name) > 0
                          : std::string(kind) == "clients" ? org.clients.count(name) > 0
                                                           : groups.count(name) > 0;
            if (exists) keep.push_back(name);
          }
        }
        stored[kind] = keep;
      }
      it->second = stored;
      r.SetJSON(200, groupDoc(org.name, it->first, stored));
    });
  });
  s.Route("DELETE", "/organizations/{org}/groups/{name}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& groups = st.orgs[req.params.at("org")].objects["groups"];
      auto it = groups.find(req.params.at("name"));
      if (it == groups.end()) return r.Error(404, "Cannot load group " + req.params.at("name"));
      // Built before the erase, because it reads both the name and the lists through the iterator.
      Value gone = groupDoc(req.params.at("org"), it->first, it->second);
      groups.erase(it);
      r.SetJSON(200, gone);
    });
  });
}

// The guid is derived from the name, "0000acme" for acme, so it stays the same across requests and
// changes of full_name.
Value orgDoc(const Org& o) { return Value{{"name", o.name}, {"full_name", o.fullName}, {"guid", "0000" + o.name}}; }

void installOrgs(ZarnServer& s, std::shared_ptr<rootStore> store) {
  auto superOnly = [](const State& st, const Request& req, Reply& r) {
    if (isSuperuser(st, req.userID)) return true;
    r.Error(403, "only a superuser may do that; '" + req.userID + "' is not one");
    return false;
  };
  s.Route("GET", "/organizations", [&s, superOnly](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      Value out = Value::object();
      for (const auto& [name, o] : st.orgs) out[name] = s.ServerURL(name);
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations", [&s, superOnly](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "name");
    if (name.empty()) return r.Error(400, "Field 'name' missing");
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      if (st.orgs.count(name)) return r.Error(409, "Organization already exists");
      // operator[] inserts the organization here, so the checks for rights and duplicates must
      // come first.
      Org& o = st.orgs[name];
      o.name = name;
      // An absent or empty full_name falls back to the short name.
      o.fullName = str(body, "full_name").empty() ? name : str(body, "full_name");
      keyPair p = newKeyPair();
      // Every new organization starts with one validator client, acme-validator for acme, so that
      // its first ordinary clients can be registered. Its private key is returned in this reply
      // only.
      o.clients[name + "-validator"] = Identity{p.publicPEM, true};
      r.SetJSON(201, Value{{"uri", s.ServerURL(name)}, {"clientname", name + "-validator"}, {"private_key", p.privatePEM}});
    });
  });
  s.Route("GET", "/organizations/{org}", [&s, superOnly](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      r.SetJSON(200, orgDoc(it->second));
    });
  });
  s.Route("PUT", "/organizations/{org}", [&s, superOnly](const Request& req, Reply& r) {
    Value body = req.JSON();
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      // full_name is the one field an update can change; an empty or missing value keeps the
      // current one, and a name in the body is ignored.
      if (!str(body, "full_name").empty()) it->second.fullName = str(body, "full_name");
      r.SetJSON(200, orgDoc(it->second));
    });
  });
  s.Route("DELETE", "/organizations/{org}", [&s, superOnly](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!superOnly(st, req, r)) return;
      auto it = st.orgs.find(req.params.at("org"));
      if (it == st.orgs.end()) return r.Error(404, "organization '" + req.params.at("org") + "' does not exist");
      Value gone = orgDoc(it->second);
      // Clients, their keys, groups, members and invitations all live inside the Org, so this
      // single erase removes them too. User accounts are kept in st.users and survive.
      st.orgs.erase(it);
      r.SetJSON(200, gone);
    });
  });

  // Members of the organisation.
  s.Route("GET", "/organizations/{org}/users", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::array();
      for (const auto& [name, v] : st.orgs[req.params.at("org")].objects[kOrgMembers])
        out.push_back(Value{{"user", Value{{"username", name}}}});
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/users", [&s, superOnly](const Request& req, Reply& r) {
    std::string name = str(req.JSON(), "username");
    s.WithState([&](State& st) {
      // orgAccess runs first, so an unknown org gives 404 before the superuser test. A plain
      // member passes the first check and is stopped with 403 by the second.
      if (!orgAccess(st, req, r) || !superOnly(st, req, r)) return;
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto& members = st.orgs[req.params.at("org")].objects[kOrgMembers];
      if (members.count(name)) return r.Error(409, "User '" + name + "' is already a member");
      // Only the presence of the name matters; the value true is a filler that no code in this
      // file reads.
      members[name] = true;
      r.SetJSON(201, Value{{"uri", s.ServerURL(req.params.at("org")) + "/users/" + name}});
    });
  });
  s.Route("DELETE", "/organizations/{org}/users/{user}", [&s, store](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& members = st.orgs[req.params.at("org")].objects[kOrgMembers];
      const std::string& name = req.params.at("user");
      // Removes the membership alone; the user's account, document and keys are left as they were.
      if (!members.erase(name)) return r.Error(404, "Cannot find a user " + name + " in organization " + req.params.at("org"));
      auto doc = store->userDocs.find(name);
      r.SetJSON(200, doc == store->userDocs.end() ? Value{{"username", name}} : doc->second);
    });
  });

  // Invitations.
  s.Route("GET", "/organizations/{org}/association_requests", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Value out = Value::array();
      for (const auto& [id, user] : st.orgs[req.params.at("org")].objects["_invites"])
        out.push_back(Value{{"id", id}, {"username", user}, {"orgname", req.params.at("org")}});
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", "/organizations/{org}/association_requests", [&s, store](const Request& req, Reply& r) {
    std::string name = str(req.JSON(), "user");
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      if (!st.users.count(name)) return r.Error(404, "Cannot load user " + name);
      auto& invites = st.orgs[req.params.at("org")].objects["_invites"];
      // Invitations are keyed by id, so finding an earlier one for the same user takes a scan over
      // the values.
      for (const auto& [id, user] : invites) {
        if (user == name) return r.Error(409, "The association already exists");
      }
      // The counter advances only after the checks have passed, so refused requests use up no id.
      std::string id = "inv" + std::to_string(store->nextInvite++);
      invites[id] = name;
      r.SetJSON(201, Value{{"uri", s.ServerURL(req.params.at("org")) + "/association_requests/" + id}});
    });
  });
  s.Route("DELETE", "/organizations/{org}/association_requests/{id}", [&s](const Request& req, Reply& r) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      auto& invites = st.orgs[req.params.at("org")].objects["_invites"];
      if (!invites.erase(req.params.at("id"))) return r.Error(404, "Cannot find association request " + req.params.at("id"));
      r.SetJSON(200, Value{{"id", req.params.at("id")}});
    });
  });
}

}  // namespace

void InstallIdentityRoutes(ZarnServer& s) {
  // One store is shared by the user and organization routes: the first write the user documents,
  // while the second read them when a member is removed and draw invitation ids from the same
  // store.
  auto store = std::make_shared<rootStore>();
  installClients(s);
  installUsers(s, store);
  installGroups(s);
  installOrgs(s, store);
}

}  // namespace zarn::testing
