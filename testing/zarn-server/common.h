// What the route families of the local server share. A family is one file,
// routes/<family>.cpp, defining routes::<family>(ZarnServer&); the build lists that folder and
// InstallAll calls each, so adding a family is adding its file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testing/zarn-server/access.h"
#include "testing/zarn-server/server.h"

namespace zarn::testing::routes {

// InstallAll installs every family of routes/ (the build writes it).
void InstallAll(ZarnServer& s);

// str is v[key] when it is a string, else "".
std::string str(const Value& v, const char* key);
// flag is v[key] when it is true.
bool flag(const Value& v, const char* key);

struct KeyPair {
  std::string privatePEM, publicPEM;
};
// NewKeyPair makes a 2048-bit RSA key (empty texts when that fails).
KeyPair NewKeyPair();

// A key collection and the identity whose signing key follows its "default" key.
struct KeyScope {
  std::map<std::string, Value>* keys = nullptr;
  Identity* identity = nullptr;
};
// InstallKeyRoutes serves the key collection at base; scope finds it under the server lock
// (nothing: the reply is already set, a 403 or 404).
void InstallKeyRoutes(ZarnServer& s, const std::string& base,
                      std::function<std::optional<KeyScope>(State&, const Request&, Reply&)> scope);

// InstallCollection adds list, create, read, update and delete for one object kind of an
// organisation: org.objects[kind] holds each object's JSON by name, as the client sent it.
// title names the kind in messages ("Role").
void InstallCollection(ZarnServer& s, const std::string& kind, const std::string& title);

}  // namespace zarn::testing::routes
