// The node record the form edits: the server's JSON shape of a node. It stands in for the
// server API library's record, which replaces it with a using-declaration once it exists.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace zarn::cli::nodeedit {

struct Node {
  std::string Name;
  std::string Environment;
  std::vector<std::string> RunList;
  platform::json::Value Normal;  // attribute levels: JSON objects (null when absent)
  platform::json::Value Default;
  platform::json::Value Override;
  platform::json::Value Automatic;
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
};

}  // namespace zarn::cli::nodeedit
