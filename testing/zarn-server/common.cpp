/*
 * Supplies JSON field readers, RSA key generation and two sets of list, create, read, replace and
 * delete routes for the route families to install. A handler that takes a body parses it first,
 * then works inside one WithState call, where withKeys or inOrg finds the collection or leaves an
 * error reply. Key routes also keep an identity in step with its collection: seedDefault runs
 * before the operation and syncDefault after it. The handlers hold the server by reference, so it
 * must outlive them.
 */
#include "testing/zarn-server/common.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zarn::testing::routes {

// A missing field, a value of another type and an empty string all give "", so callers treat them
// alike: a key POST with {"name": 5} gets the same 400 as one with {}.
std::string str(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return "";
  return v[key].get<std::string>();
}

// Only a JSON true counts; the string "true" and the number 1 both give false.
bool flag(const Value& v, const char* key) { return v.is_object() && v.contains(key) && v[key].is_boolean() && v[key].get<bool>(); }

KeyPair NewKeyPair() {
  KeyPair out;
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return out;
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // The texts are copied out only when both writes succeed, so a caller gets both halves or
  // neither.
  if (PEM_write_bio_PrivateKey_traditional(priv, k, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(pub, k) == 1) {
    char* p = nullptr;
    // p points into the BIO's own buffer, so the text must be copied before BIO_free.
    long n = BIO_get_mem_data(priv, &p);
    out.privatePEM.assign(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(pub, &p);
    out.publicPEM.assign(p, static_cast<size_t>(n));
  }
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(k);
  // Empties this thread's OpenSSL error queue, so that a later call does not take a failure here
  // for its own.
  ERR_clear_error();
  return out;
}

namespace {

// seedDefault gives an identity made before its key collection a "default" key.
void seedDefault(KeyScope& k) {
  // A client created with a public key has no stored keys until a key route first runs; that run
  // files its PEM as "default". Once "default" is deleted, syncDefault has blanked the PEM, so the
  // next request does not bring the key back.
  if (k.keys->empty() && k.identity && !k.identity->publicKeyPEM.empty()) {
    (*k.keys)["default"] = Value{{"name", "default"}, {"public_key", k.identity->publicKeyPEM},
                                 {"expiration_date", "infinity"}};
  }
}

// Replacing the public_key of "default" therefore changes the identity's key within the same
// request, and deleting or renaming "default" leaves the identity with an empty PEM.
void syncDefault(KeyScope& k) {
  if (!k.identity) return;
  auto it = k.keys->find("default");
  k.identity->publicKeyPEM = it == k.keys->end() ? "" : str(it->second, "public_key");
}

}  // namespace

void InstallKeyRoutes(ZarnServer& s, const std::string& base,
                      std::function<std::optional<KeyScope>(State&, const Request&, Reply&)> scope) {
  // Scope lookup, seeding, the operation and the sync share one WithState call, because the
  // KeyScope pointers lead into the server's state. f must not run before seedDefault, or a first
  // listing would miss the "default" key.
  auto withKeys = [&s, scope](const Request& req, Reply& r, auto f) {
    s.WithState([&](State& st) {
      std::optional<KeyScope> k = scope(st, req, r);
      if (!k) return;
      seedDefault(*k);
      f(*k);
      syncDefault(*k);
    });
  };
  s.Route("GET", base, [=, &s](const Request& req, Reply& r) {
    withKeys(req, r, [&](KeyScope& k) {
      Value out = Value::array();
      for (const auto& [name, v] : *k.keys) {
        out.push_back(Value{{"name", name}, {"uri", s.URL() + req.path + "/" + name}, {"expired", false}});
      }
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", base, [=, &s](const Request& req, Reply& r) {
    Value body = req.JSON();
    std::string name = str(body, "name");
    // This is answered before scope runs, so a nameless body gets 400 even from a signer who would
    // be refused.
    if (name.empty()) return r.Error(400, "Field 'name' missing");
    withKeys(req, r, [&](KeyScope& k) {
      if (k.keys->count(name)) return r.Error(409, "Key '" + name + "' already exists");
      Value key{{"name", name}, {"expiration_date", str(body, "expiration_date")}};
      Value reply{{"uri", s.URL() + req.path + "/" + name}};
      // create_key wins over any public_key in the body. The private half goes into the reply only
      // and is not stored.
      if (flag(body, "create_key")) {
        KeyPair p = NewKeyPair();
        key["public_key"] = p.publicPEM;
        reply["private_key"] = p.privatePEM;
      } else {
        key["public_key"] = str(body, "public_key");
      }
      (*k.keys)[name] = key;
      r.SetJSON(201, reply);
    });
  });
  s.Route("GET", base + "/{key}", [=](const Request& req, Reply& r) {
    withKeys(req, r, [&](KeyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      r.SetJSON(200, it->second);
    });
  });
  s.Route("PUT", base + "/{key}", [=](const Request& req, Reply& r) {
    Value body = req.JSON();
    withKeys(req, r, [&](KeyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      // Works on a copy, since the entry is erased below before it is stored again.
      Value key = it->second;
      std::string newName = str(body, "name").empty() ? it->first : str(body, "name");
      if (!str(body, "expiration_date").empty()) key["expiration_date"] = str(body, "expiration_date");
      if (!str(body, "public_key").empty()) key["public_key"] = str(body, "public_key");
      Value reply;
      if (flag(body, "create_key")) {
        KeyPair p = NewKeyPair();
        key["public_key"] = p.publicPEM;
        reply["private_key"] = p.privatePEM;
      }
      key["name"] = newName;
      // Erasing first makes a rename move the entry: "ci" renamed to "ci2" leaves only "ci2". The
      // iterator is dead from here on, so newName was copied earlier.
      k.keys->erase(it);
      (*k.keys)[newName] = key;
      // Adds the stored fields beside private_key, which is in the reply only when a pair was
      // made.
      for (const auto& [m, v] : key.items()) reply[m] = v;
      r.SetJSON(200, reply);
    });
  });
  s.Route("DELETE", base + "/{key}", [=](const Request& req, Reply& r) {
    withKeys(req, r, [&](KeyScope& k) {
      auto it = k.keys->find(req.params.at("key"));
      if (it == k.keys->end()) return r.Error(404, "Key '" + req.params.at("key") + "' not found");
      Value gone = it->second;
      k.keys->erase(it);
      r.SetJSON(200, gone);
    });
  });
}

void InstallCollection(ZarnServer& s, const std::string& kind, const std::string& title) {
  const std::string base = "/organizations/{org}/" + kind;
  // inOrg runs f with the org's collection when the signer may use it.
  auto inOrg = [&s, kind](const Request& req, Reply& r, auto f) {
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      // orgAccess has already found the org, so this lookup cannot create one. objects[kind] does
      // create an empty collection on first use, which is why listing an unused kind gives {} and
      // not an error.
      Org& org = st.orgs[req.params.at("org")];
      f(org, org.objects[kind]);
    });
  };
  auto url = [&s, kind](const Org& org, const std::string& name) { return s.ServerURL(org.name) + "/" + kind + "/" + name; };
  auto named = [](const Value& v) {
    return v.is_object() && v.contains("name") && v["name"].is_string() && !v["name"].get<std::string>().empty();
  };

  s.Route("GET", base, [=](const Request& req, Reply& r) {
    inOrg(req, r, [&](Org& org, std::map<std::string, Value>& objs) {
      Value out = Value::object();
      for (const auto& [name, v] : objs) out[name] = url(org, name);
      r.SetJSON(200, out);
    });
  });
  s.Route("POST", base, [=](const Request& req, Reply& r) {
    Value body = req.JSON();
    if (!named(body)) {
      r.Error(400, "Field 'name' missing");
      return;
    }
    std::string name = body["name"];
    inOrg(req, r, [&](Org& org, std::map<std::string, Value>& objs) {
      if (objs.count(name)) {
        r.Error(409, title + " already exists");
        return;
      }
      objs[name] = body;
      r.SetJSON(201, Value{{"uri", url(org, name)}});
    });
  });
  s.Route("GET", base + "/{name}", [=](const Request& req, Reply& r) {
    const std::string& name = req.params.at("name");
    inOrg(req, r, [&](Org&, std::map<std::string, Value>& objs) {
      auto it = objs.find(name);
      // Dropping the last letter of kind makes the singular: "roles" gives "Cannot load role web".
      if (it == objs.end()) return r.Error(404, "Cannot load " + kind.substr(0, kind.size() - 1) + " " + name);
      r.SetJSON(200, it->second);
    });
  });
  s.Route("PUT", base + "/{name}", [=](const Request& req, Reply& r) {
    const std::string& name = req.params.at("name");
    Value body = req.JSON();
    // The body must repeat the name in the path, so an object cannot be renamed here and its map
    // key stays equal to its "name" field.
    if (!named(body) || body["name"] != name) {
      r.Error(400, title + " name mismatch.");
      return;
    }
    inOrg(req, r, [&](Org&, std::map<std::string, Value>& objs) {
      auto it = objs.find(name);
      if (it == objs.end()) return r.Error(404, "Cannot load " + kind.substr(0, kind.size() - 1) + " " + name);
      it->second = body;
      r.SetJSON(200, body);
    });
  });
  s.Route("DELETE", base + "/{name}", [=](const Request& req, Reply& r) {
    const std::string& name = req.params.at("name");
    inOrg(req, r, [&](Org&, std::map<std::string, Value>& objs) {
      auto it = objs.find(name);
      if (it == objs.end()) return r.Error(404, "Cannot load " + kind.substr(0, kind.size() - 1) + " " + name);
      // Copied because the erase destroys the value that the reply returns.
      Value gone = it->second;
      objs.erase(it);
      r.SetJSON(200, gone);
    });
  });
}

}  // namespace zarn::testing::routes
