// API clients of the organisation.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/keys.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

// HuloKey is the key pair the server made for a new client or user.
struct HuloKey {
  std::string Name;
  std::string PublicKey;
  std::string PrivateKey;
  std::string ExpiresAt;

  bool empty() const { return Name.empty() && PublicKey.empty() && PrivateKey.empty() && ExpiresAt.empty(); }

  ZARN_JSON_FIELDS(platform::json::F("name", &HuloKey::Name, platform::json::kOmitEmpty),
                   platform::json::F("public_key", &HuloKey::PublicKey, platform::json::kOmitEmpty),
                   platform::json::F("private_key", &HuloKey::PrivateKey, platform::json::kOmitEmpty),
                   platform::json::F("expiration_date", &HuloKey::ExpiresAt, platform::json::kOmitEmpty))
};

struct APIClient {
  std::string Name;
  bool Validator = false;
  std::string PublicKey;
  api::HuloKey HuloKey;

  ZARN_JSON_FIELDS(platform::json::F("name", &APIClient::Name), platform::json::F("validator", &APIClient::Validator),
                   platform::json::F("public_key", &APIClient::PublicKey, platform::json::kOmitEmpty),
                   platform::json::F("hulo_key", &APIClient::HuloKey, platform::json::kOmitEmpty))
};

struct ClientsService {
  explicit ClientsService(const api::Client* client) : c(client) {}
  const api::Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<APIClient> Get(const Context& ctx, std::string_view name) const;
  // Create asks the server for a key pair when the client has no public key; the new
  // private key comes back in HuloKey.
  Outcome<APIClient> Create(const Context& ctx, const APIClient& client) const;
  // Update sends the name and the validator flag.
  Outcome<APIClient> Update(const Context& ctx, const APIClient& client) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
  // Reregister replaces the client's "default" key with a fresh pair made by the server;
  // the returned key holds the new private key.
  Outcome<Key> Reregister(const Context& ctx, std::string_view name) const;
};

}  // namespace zarn::api
