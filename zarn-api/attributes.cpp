/*
 * Holds a tree of JSON attributes, looks values up by a path of keys and turns single values into
 * text. Input that is not an object never becomes the tree through the constructor or fromJSON:
 * the former ignores it, the latter reports an error. Output goes through sorted(), so equal trees
 * serialise with their keys in the same order.
 */
#include "zarn-api/attributes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zarn::api {

namespace {

// sorted copies v with the keys of every object in byte order.
Value sorted(const Value& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Value out = Value::object();
    for (const auto& k : keys) out[k] = sorted(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

}  // namespace

Attributes::Attributes(Value tree) {
  if (tree.is_object()) tree_ = std::move(tree);
}

// Callers can write keys straight away, since anything but an object is first replaced by an empty
// one.
Value& Attributes::Tree() {
  if (!tree_.is_object()) tree_ = Value::object();
  return tree_;
}

// An empty path gives the root. Arrays are not entered, and a stored null is found, unlike a
// missing key. The pointer leads into the tree, so changing the tree can invalidate it.
const Value* Attributes::Find(const std::vector<std::string>& path) const {
  const Value* at = &tree_;
  for (const auto& seg : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(seg);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A missing value, a value of another type and an empty string all give "".
std::string Attributes::GetString(const std::vector<std::string>& path) const {
  const Value* v = Find(path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Value Attributes::toJSON() const { return tree_.is_object() ? sorted(tree_) : Value::object(); }

Result<Attributes> Attributes::fromJSON(const Value& v, platform::json::Mode) {
  if (!v.is_object()) {
    return Fail(platform::errors::New("json: cannot read " + std::string(v.type_name()) + " into attributes"));
  }
  return Attributes(v);
}

// Empty segments are kept: "a..b" gives "a", "", "b", and "" gives one empty segment.
std::vector<std::string> SplitPath(std::string_view dotted) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = dotted.find('.', i);
    if (j == std::string_view::npos) {
      out.emplace_back(dotted.substr(i));
      return out;
    }
    out.emplace_back(dotted.substr(i, j - i));
    i = j + 1;
  }
}

std::optional<std::string> ScalarText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      // fixed notation with the shortest digits that read back: 1700000000.25, never 1.7e+09
      char buf[400];
      // Fixed notation of a double needs at most 309 digits before the point or some 324 after it,
      // so the buffer suffices and the error code is not consulted.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case Value::value_t::array:
      if (v.empty()) return std::nullopt;
      // The first element stands for the array, recursively: [[5, 6], 7] gives "5", while a
      // leading object or null gives nothing.
      return ScalarText(v.front());
    default:
      return std::nullopt;
  }
}

}  // namespace zarn::api
