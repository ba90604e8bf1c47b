// Environments: cookbook version constraints and attributes for a group of nodes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "zarn-api/attributes.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

// An environment as it is sent and received; the field list below ties the members to their JSON
// names.
struct Environment {
  std::string Name;
  std::string Description;
  // A map keeps one constraint per cookbook, keyed by cookbook name.
  std::map<std::string, std::string> CookbookVersions;
  Attributes DefaultAttributes;
  Attributes OverrideAttributes;

  // Every member but "name" carries kOmitEmpty, so an environment with just a name is written as
  // {"name":"dev"}, while an empty name is still written out.
  ZARN_JSON_FIELDS(platform::json::F("name", &Environment::Name),
                   platform::json::F("description", &Environment::Description, platform::json::kOmitEmpty),
                   platform::json::F("cookbook_versions", &Environment::CookbookVersions, platform::json::kOmitEmpty),
                   platform::json::F("default_attributes", &Environment::DefaultAttributes, platform::json::kOmitEmpty),
                   platform::json::F("override_attributes", &Environment::OverrideAttributes,
                                     platform::json::kOmitEmpty))
};

struct EnvironmentsService {
  explicit EnvironmentsService(const Client* client) : c(client) {}
  // Not owned: the client must outlive the service.
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<Environment> Get(const Context& ctx, std::string_view name) const;
  Outcome<Nothing> Create(const Context& ctx, const Environment& env) const;
  // Addresses the environment by env.Name, so the name must be set to that of an existing one.
  Outcome<Environment> Update(const Context& ctx, const Environment& env) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
};

}  // namespace zarn::api
