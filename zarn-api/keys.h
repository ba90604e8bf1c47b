// Keys of clients and users: each key collection is a KeyScope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct Key {
  std::string Name;
  std::string PublicKey;
  std::string ExpirationDate;
  bool CreateKey = false;
  std::string PrivateKey;
  std::string URI;
  bool Expired = false;

  ZARN_JSON_FIELDS(platform::json::F("name", &Key::Name, platform::json::kOmitEmpty),
                   platform::json::F("public_key", &Key::PublicKey, platform::json::kOmitEmpty),
                   platform::json::F("expiration_date", &Key::ExpirationDate, platform::json::kOmitEmpty),
                   platform::json::F("create_key", &Key::CreateKey, platform::json::kOmitEmpty),
                   platform::json::F("private_key", &Key::PrivateKey, platform::json::kOmitEmpty),
                   platform::json::F("uri", &Key::URI, platform::json::kOmitEmpty),
                   platform::json::F("expired", &Key::Expired, platform::json::kOmitEmpty))
};

// KeyScope is one key collection: a client's (org-scoped) or a user's (server root).
struct KeyScope {
  const Client* c;
  std::string base;  // the collection's request path

  Outcome<std::vector<Key>> List(const Context& ctx) const;
  Outcome<Key> Get(const Context& ctx, std::string_view name) const;
  // Create asks the server for a key pair when no public key is given; a key without an
  // expiration date never expires.
  Outcome<Key> Create(const Context& ctx, const Key& key) const;
  Outcome<Key> Update(const Context& ctx, std::string_view name, const Key& key) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
};

struct KeysService {
  explicit KeysService(const api::Client* client) : c(client) {}
  const api::Client* c;

  // Client is the key collection of an API client of the organisation.
  KeyScope Client(std::string_view name) const;
  // User is the key collection of a user.
  KeyScope User(std::string_view name) const;
};

}  // namespace zarn::api
