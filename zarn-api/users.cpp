#include "zarn-api/users.h"

#include "zarn-api/crud.h"

namespace zarn::api {

namespace {
std::string userPath(std::string_view name) { return "/users/" + PathSegment(name); }
}  // namespace

Outcome<NameURLs> UsersService::List(const Context& ctx) const { return Do<NameURLs>(ctx, *c, "GET", "/users"); }

Outcome<User> UsersService::Get(const Context& ctx, std::string_view name) const {
  return Do<User>(ctx, *c, "GET", userPath(name));
}

Outcome<UserCreateResult> UsersService::Create(const Context& ctx, const User& user) const {
  User body = user;
  if (body.PublicKey.empty()) body.CreateKey = true;
  return Do<UserCreateResult>(ctx, *c, "POST", "/users", body);
}

Outcome<User> UsersService::Update(const Context& ctx, const User& user) const {
  return Do<User>(ctx, *c, "PUT", userPath(user.UserName), user);
}

Outcome<Nothing> UsersService::SetPassword(const Context& ctx, std::string_view name,
                                           std::string_view password) const {
  auto got = Do<Value>(ctx, *c, "GET", userPath(name));
  if (got.err) return detail::reshape<Nothing>(std::move(got));
  Value user = got.value.is_object() ? std::move(got.value) : Value::object();
  for (const char* k : {"public_key", "private_key", "create_key", "hulo_key"}) user.erase(k);
  user["password"] = std::string(password);
  return detail::reshape<Nothing>(Do<Value>(ctx, *c, "PUT", userPath(name), user));
}

Outcome<Nothing> UsersService::Delete(const Context& ctx, std::string_view name) const {
  return detail::reshape<Nothing>(Do<Value>(ctx, *c, "DELETE", userPath(name)));
}

}  // namespace zarn::api
