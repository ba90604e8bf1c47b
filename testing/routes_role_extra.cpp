// Roles and environments: org.objects["roles"] and org.objects["environments"] hold each
// object's JSON by name, as the client sent it.
#include "testing/routes.h"
#include "testing/routes_extra.h"
#include "testing/zarn_server.h"

namespace zarn::testing {

namespace {

// installCollection adds list, create, read, update and delete for one object kind.
void installCollection(ZarnServer& s, const std::string& kind, const std::string& title) {
  const std::string base = "/organizations/{org}/" + kind;
  // inOrg runs f with the org's collection when the signer may use it.
  auto inOrg = [&s, kind](const Request& req, Reply& r, auto f) {
    // The collection is created empty on first use, so listing a kind that has no objects yet
    // gives {} and not an error. orgAccess has to come first, as the lookup by operator[] would
    // otherwise add an unknown org.
    s.WithState([&](State& st) {
      if (!orgAccess(st, req, r)) return;
      Org& org = st.orgs[req.params.at("org")];
      f(org, org.objects[kind]);
    });
  };
  auto url = [&s, kind](const Org& org, const std::string& name) { return s.ServerURL(org.name) + "/" + kind + "/" + name; };
  // Tests the type before reading, so a body that is not an object, or whose name is a number or
  // empty, is refused instead of failing in the conversion.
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
      // Cutting the last letter gives the singular for the message: "roles" becomes "role" and
      // "environments" becomes "environment". A new kind needs a plural in plain "s" for this to
      // read well.
      if (it == objs.end()) return r.Error(404, "Cannot load " + kind.substr(0, kind.size() - 1) + " " + name);
      r.SetJSON(200, it->second);
    });
  });
  s.Route("PUT", base + "/{name}", [=](const Request& req, Reply& r) {
    const std::string& name = req.params.at("name");
    Value body = req.JSON();
    // Keeps the map key and the name inside the document equal, so an object cannot be renamed by
    // an update. A mismatch gives 400 before access or existence is looked at.
    if (!named(body) || body["name"] != name) {
      r.Error(400, title + " name mismatch.");
      return;
    }
    inOrg(req, r, [&](Org&, std::map<std::string, Value>& objs) {
      auto it = objs.find(name);
      // An update does not create: an unknown name gives 404 and has to be added with POST.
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
      // Copied first, since the reply returns the deleted object.
      Value gone = it->second;
      objs.erase(it);
      r.SetJSON(200, gone);
    });
  });
}

}  // namespace

// The first string is both the path segment and the key in org.objects; the second only appears in
// error messages.
void InstallRoleRoutes(ZarnServer& s) {
  installCollection(s, "roles", "Role");
  installCollection(s, "environments", "Environment");
}

}  // namespace zarn::testing
