#include "zarn-api/keys.h"

#include "zarn-api/crud.h"

namespace zarn::api {

KeyScope KeysService::Client(std::string_view name) const {
  return KeyScope{c, c->orgPath("/clients/" + PathSegment(name) + "/keys")};
}

KeyScope KeysService::User(std::string_view name) const { return KeyScope{c, "/users/" + PathSegment(name) + "/keys"}; }

Outcome<std::vector<Key>> KeyScope::List(const Context& ctx) const { return Do<std::vector<Key>>(ctx, *c, "GET", base); }

Outcome<Key> KeyScope::Get(const Context& ctx, std::string_view name) const {
  return Do<Key>(ctx, *c, "GET", base + "/" + PathSegment(name));
}

Outcome<Key> KeyScope::Create(const Context& ctx, const Key& key) const {
  Key body = key;
  if (body.PublicKey.empty()) body.CreateKey = true;
  if (body.ExpirationDate.empty()) body.ExpirationDate = "infinity";
  return Do<Key>(ctx, *c, "POST", base, body);
}

Outcome<Key> KeyScope::Update(const Context& ctx, std::string_view name, const Key& key) const {
  return Do<Key>(ctx, *c, "PUT", base + "/" + PathSegment(name), key);
}

Outcome<Nothing> KeyScope::Delete(const Context& ctx, std::string_view name) const {
  return detail::reshape<Nothing>(Do<Value>(ctx, *c, "DELETE", base + "/" + PathSegment(name)));
}

}  // namespace zarn::api
