// Data bags: named collections of JSON items, optionally encrypted with a shared secret.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "zarn-api/context.h"
#include "zarn-api/databag/encrypted.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

// The items of one bag.
struct DataBagItemsService {
  const Client* c;
  std::string bag;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<DataBagItem> Get(const Context& ctx, std::string_view id) const;
  Outcome<DataBagItem> Create(const Context& ctx, const DataBagItem& item) const;
  Outcome<DataBagItem> Update(const Context& ctx, const DataBagItem& item) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view id) const;

  Outcome<DataBagItem> GetDecrypted(const Context& ctx, std::string_view id, const std::string& secret) const;
  Outcome<DataBagItem> CreateEncrypted(const Context& ctx, const DataBagItem& item, const std::string& secret) const;
  Outcome<DataBagItem> UpdateEncrypted(const Context& ctx, const DataBagItem& item, const std::string& secret) const;
};

struct DataBagsService {
  explicit DataBagsService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<Nothing> Create(const Context& ctx, std::string_view bag) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view bag) const;
  DataBagItemsService Items(std::string_view bag) const { return {c, std::string(bag)}; }
};

// ItemID is the item's "id" when it is a non-empty string, else an error.
Result<std::string> ItemID(const DataBagItem& item);

}  // namespace zarn::api
