// Nodes: the record, its run-list, tag, attribute and check-in helpers, and the service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "zarn-api/attributes.h"
#include "zarn-api/context.h"
#include "zarn-api/response.h"

namespace zarn::api {

class Client;

// NormalizeRunList writes bare items as recipe[item] and drops repeats, keeping first
// occurrences in order.
std::vector<std::string> NormalizeRunList(const std::vector<std::string>& items);

using CheckinTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Node {
  std::string Name;
  std::string Environment;
  std::vector<std::string> RunList;
  Attributes Normal;
  Attributes Default;
  Attributes Override;
  Attributes Automatic;
  std::string PolicyName;
  std::string PolicyGroup;

  ZARN_JSON_FIELDS(platform::json::F("name", &Node::Name),
                   platform::json::F("hulo_environment", &Node::Environment, platform::json::kOmitEmpty),
                   platform::json::F("run_list", &Node::RunList),
                   platform::json::F("normal", &Node::Normal, platform::json::kOmitEmpty),
                   platform::json::F("default", &Node::Default, platform::json::kOmitEmpty),
                   platform::json::F("override", &Node::Override, platform::json::kOmitEmpty),
                   platform::json::F("automatic", &Node::Automatic, platform::json::kOmitEmpty),
                   platform::json::F("policy_name", &Node::PolicyName, platform::json::kOmitEmpty),
                   platform::json::F("policy_group", &Node::PolicyGroup, platform::json::kOmitEmpty))

  // Tags are the strings of normal attribute "tags".
  std::vector<std::string> Tags() const;
  // SetTags stores tags as given; AddTags appends the new ones; RemoveTags drops the named.
  void SetTags(const std::vector<std::string>& tags);
  void AddTags(const std::vector<std::string>& tags);
  void RemoveTags(const std::vector<std::string>& tags);

  // AddRunListItems appends items and normalises the whole run list.
  void AddRunListItems(const std::vector<std::string>& items);
  // RemoveRunListItems drops every entry equal to a normalised item.
  void RemoveRunListItems(const std::vector<std::string>& items);
  // SetRunList stores the normalised list.
  void SetRunList(const std::vector<std::string>& items);

  // LastCheckin is automatic attribute "vuma_time" as a time, when it is a positive number.
  std::optional<CheckinTime> LastCheckin() const;

  // Attribute looks a dotted path up in automatic, override, normal and default, in that
  // order; the first tree that has it wins.
  std::optional<Value> Attribute(std::string_view dotted) const;
  // AttributeScalar is the found value as text (see ScalarText).
  std::optional<std::string> AttributeScalar(std::string_view dotted) const;
};

// ModifyResult is the node after a read-modify-write and whether it was sent.
struct ModifyResult {
  api::Node Node;
  bool Changed = false;
};

struct NodesService {
  explicit NodesService(const Client* client) : c(client) {}
  const Client* c;

  Outcome<NameURLs> List(const Context& ctx) const;
  Outcome<api::Node> Get(const Context& ctx, std::string_view name) const;
  Outcome<Nothing> Create(const Context& ctx, const api::Node& node) const;
  Outcome<api::Node> Update(const Context& ctx, const api::Node& node) const;
  Outcome<Nothing> Delete(const Context& ctx, std::string_view name) const;
  // Modify reads the node, lets fn change it, and writes it back only when its JSON
  // changed. fn may not rename the node.
  Outcome<ModifyResult> Modify(const Context& ctx, std::string_view name,
                               const std::function<Status(api::Node&)>& fn) const;
};

}  // namespace zarn::api
