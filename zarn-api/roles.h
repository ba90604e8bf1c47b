// Roles: run lists and attributes shared by the nodes that carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/attributes.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

struct Role {
  std::string Name;
  std::string Description;
  std::vector<std::string> RunList;
  Attributes DefaultAttributes;
  Attributes OverrideAttributes;
  std::map<std::string, std::vector<std::string>> EnvRunLists;

  // name and run_list carry no omit flag, so a role without a run list still sends an empty one;
  // the other four fields are left out when empty.
  ZARN_JSON_FIELDS(platform::json::F("name", &Role::Name),
                   platform::json::F("description", &Role::Description, platform::json::kOmitEmpty),
                   platform::json::F("run_list", &Role::RunList),
                   platform::json::F("default_attributes", &Role::DefaultAttributes, platform::json::kOmitEmpty),
                   platform::json::F("override_attributes", &Role::OverrideAttributes, platform::json::kOmitEmpty),
                   platform::json::F("env_run_lists", &Role::EnvRunLists, platform::json::kOmitEmpty))
};

struct RolesService {
  explicit RolesService(const Client* client) : c(client) {}
  // Borrowed, not owned: the methods dereference it, so it must be non-null and outlive the
  // service.
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<Role> Get(const Context& ctx, std::string_view name) const;
  Outcome<Nothing> Create(const Context& ctx, const Role& role) const;
  // The target is role.Name and no old name is passed, so changing Name first addresses a
  // different role instead of renaming this one.
  Outcome<Role> Update(const Context& ctx, const Role& role) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
};

}  // namespace zarn::api
