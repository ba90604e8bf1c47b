#include "zarn-api/clients.h"

#include "platform/errors/text.h"
#include "zarn-api/crud.h"

namespace zarn::api {

using platform::errors::Errorf;
using platform::errors::Is;
using platform::errors::Quote;

namespace {

detail::crud<APIClient> clients(const Client* c) { return {*c, "/clients"}; }

struct clientCreateBody {
  std::string Name;
  bool Validator = false;
  std::string PublicKey;
  bool CreateKey = false;
  ZARN_JSON_FIELDS(platform::json::F("name", &clientCreateBody::Name),
                   platform::json::F("validator", &clientCreateBody::Validator),
                   platform::json::F("public_key", &clientCreateBody::PublicKey, platform::json::kOmitEmpty),
                   platform::json::F("create_key", &clientCreateBody::CreateKey, platform::json::kOmitEmpty))
};

struct clientUpdateBody {
  std::string Name;
  bool Validator = false;
  ZARN_JSON_FIELDS(platform::json::F("name", &clientUpdateBody::Name),
                   platform::json::F("validator", &clientUpdateBody::Validator))
};

}  // namespace

Outcome<NameURLs> ClientsService::List(const Context& ctx) const { return clients(c).list(ctx); }

Outcome<APIClient> ClientsService::Get(const Context& ctx, std::string_view name) const {
  return clients(c).get(ctx, name);
}

Outcome<APIClient> ClientsService::Create(const Context& ctx, const APIClient& client) const {
  clientCreateBody body{client.Name, client.Validator, client.PublicKey, client.PublicKey.empty()};
  return clients(c).create(ctx, body);
}

Outcome<APIClient> ClientsService::Update(const Context& ctx, const APIClient& client) const {
  return clients(c).update(ctx, client.Name, clientUpdateBody{client.Name, client.Validator});
}

Outcome<Nothing> ClientsService::Delete(const Context& ctx, std::string_view name) const {
  return clients(c).remove(ctx, name);
}

Outcome<Key> ClientsService::Reregister(const Context& ctx, std::string_view name) const {
  KeyScope scope = c->Keys.Client(name);
  auto del = scope.Delete(ctx, "default");
  bool deleted = true;
  if (del.err) {
    if (!Is(del.err, ErrNotFound)) return detail::reshape<Key>(std::move(del));
    deleted = false;
  }
  Key fresh;
  fresh.Name = "default";
  fresh.CreateKey = true;
  fresh.ExpirationDate = "infinity";
  auto created = scope.Create(ctx, fresh);
  if (created.err && deleted) {
    created.err = Errorf(
        "zarn: reregister {} deleted the old default key but could not create a new one (add one with "
        "Keys.Client({}).Create): {}",
        Quote(name), Quote(name), created.err);
  }
  return created;
}

}  // namespace zarn::api
