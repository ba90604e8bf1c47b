/*
 * Implements the data bag calls as HTTP requests below the organisation's /data path. Names and
 * ids pass through PathSegment before they enter a path, and Do sends the request and reads the
 * reply into the wanted type. Items are checked by ItemID before they are written, so a bad id
 * fails without a request. The encrypted variants are layers over the plain ones: they seal before
 * Create or Update, or open what Get returned.
 */
#include "zarn-api/databags.h"

#include "zarn-api/client.h"
#include "zarn-api/crud.h"
#include "zarn-api/url.h"

namespace zarn::api {

namespace {

std::string bagPath(const Client& c, std::string_view bag) { return c.orgPath("/data/" + PathSegment(bag)); }
std::string itemPath(const Client& c, std::string_view bag, std::string_view id) {
  return c.orgPath("/data/" + PathSegment(bag) + "/" + PathSegment(id));
}

// The reply keeps the bookkeeping members only as the sent item had them.
Outcome<DataBagItem> written(Outcome<DataBagItem>&& o, const DataBagItem& sent) {
  // An error, or a reply that is no object, has no members to adjust and passes through unchanged.
  if (o.err || !o.value.is_object()) return std::move(o);
  for (const char* key : {"hulo_type", "data_bag"}) {
    auto it = sent.find(key);
    if (it != sent.end()) {
      // The sent value wins over the server's. If the item had no "data_bag" but the reply does,
      // the member is erased, so the result compares equal to what was sent in these two members.
      o.value[key] = *it;
    } else {
      o.value.erase(key);
    }
  }
  return std::move(o);
}

}  // namespace

Result<std::string> ItemID(const DataBagItem& item) {
  auto id = item.is_object() ? item.find("id") : item.end();
  // The type test comes first and short-circuits, so the iterator is dereferenced only when it
  // points at a member of an object.
  if (!item.is_object() || id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Failf("zarn: data bag item requires a non-empty string \"id\"");
  }
  return id->get<std::string>();
}

Outcome<NameURLs> DataBagsService::List(const Context& ctx) const { return Do<NameURLs>(ctx, *c, "GET", c->orgPath("/data")); }

Outcome<Nothing> DataBagsService::Create(const Context& ctx, std::string_view bag) const {
  platform::json::Value body = platform::json::Value::object();
  body["name"] = std::string(bag);
  // The reply body is read as plain JSON and then dropped, as callers need just the outcome.
  return detail::reshape<Nothing>(Do<platform::json::Value>(ctx, *c, "POST", c->orgPath("/data"), body));
}

Outcome<Nothing> DataBagsService::Delete(const Context& ctx, std::string_view bag) const {
  return detail::reshape<Nothing>(Do<platform::json::Value>(ctx, *c, "DELETE", bagPath(*c, bag)));
}

Outcome<NameURLs> DataBagItemsService::List(const Context& ctx) const {
  return Do<NameURLs>(ctx, *c, "GET", bagPath(*c, bag));
}

Outcome<DataBagItem> DataBagItemsService::Get(const Context& ctx, std::string_view id) const {
  return Do<DataBagItem>(ctx, *c, "GET", itemPath(*c, bag, id));
}

Outcome<DataBagItem> DataBagItemsService::Create(const Context& ctx, const DataBagItem& item) const {
  auto id = ItemID(item);
  if (!id) return detail::failed<DataBagItem>(id.error());
  // The id is checked but not put in the path: a POST goes to the bag, and the id travels in the
  // body.
  return written(Do<DataBagItem>(ctx, *c, "POST", bagPath(*c, bag), item), item);
}

Outcome<DataBagItem> DataBagItemsService::Update(const Context& ctx, const DataBagItem& item) const {
  auto id = ItemID(item);
  if (!id) return detail::failed<DataBagItem>(id.error());
  // The path is built from the item's own id, so an update cannot address a different item from
  // the one in its body.
  return written(Do<DataBagItem>(ctx, *c, "PUT", itemPath(*c, bag, *id), item), item);
}

Outcome<Nothing> DataBagItemsService::Delete(const Context& ctx, std::string_view id) const {
  return detail::reshape<Nothing>(Do<platform::json::Value>(ctx, *c, "DELETE", itemPath(*c, bag, id)));
}

Outcome<DataBagItem> DataBagItemsService::GetDecrypted(const Context& ctx, std::string_view id,
                                                       const std::string& secret) const {
  auto got = Get(ctx, id);
  if (got.err) return got;
  auto plain = Decrypt(got.value, secret);
  if (!plain) return detail::reshape<DataBagItem>(detail::failed<DataBagItem>(plain.error()));
  // Only the value is replaced; the rest of the outcome still describes the GET.
  got.value = std::move(*plain);
  return got;
}

// Checks the id before sealing, then sends the sealed item through Create. Encrypt leaves "id" in
// clear, so the check in Create passes as well. On success the value returned is the sealed item,
// not the plaintext.
Outcome<DataBagItem> DataBagItemsService::CreateEncrypted(const Context& ctx, const DataBagItem& item,
                                                          const std::string& secret) const {
  auto id = ItemID(item);
  if (!id) return detail::failed<DataBagItem>(id.error());
  auto sealed = Encrypt(item, secret);
  if (!sealed) return detail::failed<DataBagItem>(sealed.error());
  return Create(ctx, *sealed);
}

Outcome<DataBagItem> DataBagItemsService::UpdateEncrypted(const Context& ctx, const DataBagItem& item,
                                                          const std::string& secret) const {
  auto id = ItemID(item);
  if (!id) return detail::failed<DataBagItem>(id.error());
  auto sealed = Encrypt(item, secret);
  if (!sealed) return detail::failed<DataBagItem>(sealed.error());
  return Update(ctx, *sealed);
}

}  // namespace zarn::api
