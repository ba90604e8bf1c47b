// Users of the server (server-wide, not per organisation).
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "zarn-api/clients.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct User {
  std::string UserName;
  std::string DisplayName;
  std::string Email;
  std::string FirstName;
  std::string MiddleName;
  std::string LastName;
  std::string Password;
  bool CreateKey = false;
  std::string PublicKey;

  ZARN_JSON_FIELDS(platform::json::F("username", &User::UserName, platform::json::kOmitEmpty),
                   platform::json::F("display_name", &User::DisplayName, platform::json::kOmitEmpty),
                   platform::json::F("email", &User::Email, platform::json::kOmitEmpty),
                   platform::json::F("first_name", &User::FirstName, platform::json::kOmitEmpty),
                   platform::json::F("middle_name", &User::MiddleName, platform::json::kOmitEmpty),
                   platform::json::F("last_name", &User::LastName, platform::json::kOmitEmpty),
                   platform::json::F("password", &User::Password, platform::json::kOmitEmpty),
                   platform::json::F("create_key", &User::CreateKey, platform::json::kOmitEmpty),
                   platform::json::F("public_key", &User::PublicKey, platform::json::kOmitEmpty))
};

struct UserCreateResult {
  std::string URI;
  api::HuloKey HuloKey;

  ZARN_JSON_FIELDS(platform::json::F("uri", &UserCreateResult::URI, platform::json::kOmitEmpty),
                   platform::json::F("hulo_key", &UserCreateResult::HuloKey))
};

struct UsersService {
  explicit UsersService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<User> Get(const Context& ctx, std::string_view name) const;
  // Create asks the server for a key pair when the user has no public key.
  Outcome<UserCreateResult> Create(const Context& ctx, const User& user) const;
  Outcome<User> Update(const Context& ctx, const User& user) const;
  // SetPassword writes the user back with a new password and none of its key members.
  Outcome<Nothing> SetPassword(const Context& ctx, std::string_view name, std::string_view password) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
};

}  // namespace zarn::api
