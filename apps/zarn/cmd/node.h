// The node command family's pieces that tests reach directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/zarn/cmd/cmd.h"
#include "platform/json/json.h"
#include "zarn-api/nodes.h"

namespace zarn::cmd {

// One line of `node status`.
struct nodeStatus {
  std::string Name;
  std::string CheckinAgo;
  std::string Platform;
  std::string PlatformVersion;
  std::string FQDN;
  std::string IPAddress;
  double VumaTime = 0;

  ZARN_JSON_FIELDS(platform::json::F("name", &nodeStatus::Name),
                   platform::json::F("checkin_ago", &nodeStatus::CheckinAgo),
                   platform::json::F("platform", &nodeStatus::Platform, platform::json::kOmitEmpty),
                   platform::json::F("platform_version", &nodeStatus::PlatformVersion, platform::json::kOmitEmpty),
                   platform::json::F("fqdn", &nodeStatus::FQDN, platform::json::kOmitEmpty),
                   platform::json::F("ipaddress", &nodeStatus::IPAddress, platform::json::kOmitEmpty),
                   platform::json::F("vuma_time", &nodeStatus::VumaTime, platform::json::kOmitEmpty))
};

// relativeCheckin says how long ago a node checked in ("never" without a time).
std::string relativeCheckin(const std::optional<api::CheckinTime>& at, std::chrono::system_clock::time_point now);
nodeStatus statusRow(const api::Node& node, std::chrono::system_clock::time_point now);
// sortStatus orders rows newest check-in first; equal times keep their order.
void sortStatus(std::vector<nodeStatus>& rows);
// statusTable is the human form of `node status`.
std::string statusTable(const std::vector<nodeStatus>& rows);

// showText is the human form of `node show`; heading wraps the name (bold or not).
std::string showText(const api::Node& node, const std::function<std::string(const std::string&)>& heading);

// splitEntries splits each argument on commas, trims the pieces and drops empty ones.
std::vector<std::string> splitEntries(const std::vector<std::string>& args);

// The node form, replaceable so that `node edit` runs without a terminal in tests.
struct NodeFormResult {
  api::Node node;
  bool changed = false;
};
using NodeFormFunc = std::function<Result<NodeFormResult>(const api::Node&)>;
NodeFormFunc& nodeForm();

}  // namespace zarn::cmd

namespace zarn::cli::remote {
class Runner;
}

namespace zarn::cmd {

// Remote access: the SSH runner the commands use (replaceable in tests), the query expansion
// and the host an attribute names.
std::shared_ptr<cli::remote::Runner>& remoteRunner();
std::string expandNodeSSHQuery(const std::string& q);
Result<std::string> nodeSSHHost(const api::Node& node, const std::string& attribute);
std::unique_ptr<Command> newNodeSSHCmd();
std::unique_ptr<Command> newNodeBootstrapCmd();

}  // namespace zarn::cmd
