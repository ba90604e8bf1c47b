// Node and role attributes: a JSON object tree with lookups by path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace zarn::api {

using Value = platform::json::Value;

// Attributes is a JSON object tree. It is written with the keys of every object sorted,
// like any other map, and is empty when it holds no member.
class Attributes {
 public:
  Attributes() = default;
  // From an object; anything else gives an empty tree.
  Attributes(Value tree);  // NOLINT: implicit on purpose, attributes are written as literals

  bool empty() const { return !tree_.is_object() || tree_.empty(); }
  // Tree is the object itself; the mutable form makes it an object first.
  Value& Tree();
  const Value& Tree() const { return tree_; }
  Value& operator[](const std::string& key) { return Tree()[key]; }

  // Find follows the path through nested objects; nothing when a segment meets a
  // non-object or a missing key.
  const Value* Find(const std::vector<std::string>& path) const;
  // GetString is the leaf at path when it is a string, "" otherwise.
  std::string GetString(const std::vector<std::string>& path) const;

  Value toJSON() const;
  static Result<Attributes> fromJSON(const Value& v, platform::json::Mode mode);

  friend bool operator==(const Attributes& a, const Attributes& b) { return a.Tree() == b.Tree() || (a.empty() && b.empty()); }

 private:
  Value tree_;  // null or an object
};

// SplitPath splits a dotted attribute path ("kernel.machine") into its segments.
std::vector<std::string> SplitPath(std::string_view dotted);

// ScalarText is the text of a scalar attribute value: a string as it is, booleans as
// true/false, numbers in plain decimal (never an exponent), the first element of a non-empty
// list. Objects, null and empty lists have none.
std::optional<std::string> ScalarText(const Value& v);

}  // namespace zarn::api
