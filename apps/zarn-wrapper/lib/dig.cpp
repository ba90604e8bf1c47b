/*
 * Follows a list of string keys down through nested JSON objects and returns a copy of the value
 * reached, failing at the first key that cannot be followed.
 */
#include "apps/zarn-wrapper/lib/dig.h"

namespace zarn::wrapper::lib {

Result<platform::json::Value> Dig(const platform::json::Value& v, const std::vector<platform::json::Value>& keys) {
  if (keys.empty()) return Failf("no key is given");
  const platform::json::Value* at = &v;
  for (const auto& k : keys) {
    if (!k.is_string()) return Failf("unsupported key type: {}", k.dump());
    if (!at->is_object()) return Failf("{} isn't a map", at->dump());
    auto it = at->find(k.get<std::string>());
    if (it == at->end()) return Failf("key {} not found in {}", k.get<std::string>(), at->dump());
    // Only the pointer moves, so no intermediate object is copied.
    at = &*it;
  }
  return *at;
}

}  // namespace zarn::wrapper::lib
