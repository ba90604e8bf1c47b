// Reading nested values out of the installation's manifests.
#pragma once

#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace zarn::wrapper::lib {

// Dig walks nested objects key by key. Keys must be strings.
Result<platform::json::Value> Dig(const platform::json::Value& v, const std::vector<platform::json::Value>& keys);

}  // namespace zarn::wrapper::lib
