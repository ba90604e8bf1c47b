// The one JSON writer and the readers every part of the program uses.
//
// Writer rules: members in the order a record declares them (or the order a Value holds
// them), map keys sorted, `<` `>` `&` escaped as \u003c \u003e \u0026, members marked
// omit-empty dropped when empty, two-blank indentation for people, shortest numbers.
// Reader rules: member names matched case-insensitively, unknown members ignored, the last
// duplicate wins; the strict form refuses unknown members.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::json {

using Value = nlohmann::ordered_json;

// Marshal writes compact JSON; MarshalIndent indents with two blanks (no final newline).
std::string Marshal(const Value& v);
std::string MarshalIndent(const Value& v);
// Encode appends to out; indent < 0 means compact.
void Encode(std::string& out, const Value& v, int indent, int depth = 0);
void EncodeString(std::string& out, std::string_view s);
// FormatNumber: shortest text that reads back to the same double; plain decimal from
// 1e-6 up to 1e21, exponent form ("1e+21", "1e-7") outside.
std::string FormatNumber(double v);

// kMaxDepth is how deeply arrays and objects may nest in a document we read: deeper ones
// would exhaust the stack in the code that walks them.
inline constexpr size_t kMaxDepth = 512;

// SortKeys gives v with the members of every object in key order, the order the writer
// gives a map; for documents held in the order they arrived (a data bag item).
Value SortKeys(const Value& v);

// Parse reads one JSON document (the last duplicate member wins; trailing data is an error;
// nesting deeper than kMaxDepth is an error).
Result<Value> Parse(std::string_view text);

// ---- Records described once by a field table ----

enum FieldFlag : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when empty (false, 0, "", empty list/map, absent optional)
};

template <typename T, typename M>
struct Field {
  const char* name;
  M T::*member;
  unsigned flags;
};

template <typename T, typename M>
constexpr Field<T, M> F(const char* name, M T::*member, unsigned flags = kNone) {
  return Field<T, M>{name, member, flags};
}

// Inside a record: ZARN_JSON_FIELDS(F("name", &Node::name), F("tags", &Node::tags, kOmitEmpty))
#define ZARN_JSON_FIELDS(...) \
  static constexpr auto jsonFields() { return std::make_tuple(__VA_ARGS__); }

enum class Mode { Lenient, Strict };

template <typename T>
concept Record = requires { T::jsonFields(); };

// A type may also convert itself: `Value toJSON() const` and
// `static Result<T> fromJSON(const Value&, Mode)`.
template <typename T>
concept SelfConverting = requires(const T& t, const Value& v, Mode m) {
  { t.toJSON() } -> std::convertible_to<Value>;
  { T::fromJSON(v, m) };
};

template <typename T>
Value ToJSON(const T& v);
template <typename T>
Status FromJSON(const Value& in, T& out, Mode mode = Mode::Lenient);

// Decode parses text into a T.
template <typename T>
Result<T> Decode(std::string_view text, Mode mode = Mode::Lenient) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  T out{};
  auto st = FromJSON(*v, out, mode);
  if (!st) return Fail(st.error());
  return out;
}

// ---- implementation ----
namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_map<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string kindOf(const Value& v);
bool nameMatches(std::string_view declared, std::string_view given);
Error typeError(const Value& v, std::string_view want, std::string_view where);
Error unknownField(std::string_view name);

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (is_vector<T>::value || is_map<T>::value) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
Status fromValue(const Value& in, T& out, Mode mode, std::string_view where);

}  // namespace detail

template <typename T>
Value ToJSON(const T& v) {
  using detail::is_map;
  using detail::is_optional;
  using detail::is_vector;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (SelfConverting<T>) {
    return v.toJSON();
  } else if constexpr (Record<T>) {
    Value obj = Value::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            const auto& m = v.*(field.member);
            if ((field.flags & kOmitEmpty) && detail::isEmpty(m)) return;
            obj[field.name] = ToJSON(m);
          };
          (one(f), ...);
        },
        T::jsonFields());
    return obj;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (is_optional<T>::value) {
    return v ? ToJSON(*v) : Value(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v) arr.push_back(ToJSON(e));
    return arr;
  } else if constexpr (is_map<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : v) obj[k] = ToJSON(e);  // std::map iterates in byte order
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <typename T>
Status FromJSON(const Value& in, T& out, Mode mode) {
  return detail::fromValue(in, out, mode, "");
}

namespace detail {

template <typename T>
Status fromValue(const Value& in, T& out, Mode mode, std::string_view where) {
  if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return {};
  } else if constexpr (SelfConverting<T>) {
    if (in.is_null()) return {};
    auto r = T::fromJSON(in, mode);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    auto st = fromValue(in, inner, mode, where);
    if (!st) return st;
    out = std::move(inner);
    return {};
  } else {
    // null leaves a plain value unchanged
    if (in.is_null()) return {};
    if constexpr (Record<T>) {
      if (!in.is_object()) return Fail(typeError(in, "object", where));
      constexpr auto fields = T::jsonFields();
      for (auto it = in.begin(); it != in.end(); ++it) {
        const std::string& key = it.key();
        bool found = false;
        Status st;
        // an exact name wins over a case-insensitive one
        for (int pass = 0; pass < 2 && !found; pass++) {
          std::apply(
              [&](const auto&... f) {
                auto one = [&](const auto& field) {
                  if (found) return;
                  bool hit = pass == 0 ? key == field.name : nameMatches(field.name, key);
                  if (!hit) return;
                  found = true;
                  st = fromValue(it.value(), out.*(field.member), mode, field.name);
                };
                (one(f), ...);
              },
              fields);
        }
        if (!found && mode == Mode::Strict) return Fail(unknownField(key));
        if (!st) return st;
      }
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return Fail(typeError(in, "string", where));
      out = in.template get<std::string>();
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_boolean()) return Fail(typeError(in, "bool", where));
      out = in.template get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (in.is_number_integer() || in.is_number_unsigned()) {
        if (in.is_number_unsigned()) {
          auto u = in.template get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return Fail(typeError(in, "integer", where));
          out = static_cast<T>(u);
        } else {
          auto s = in.template get<int64_t>();
          if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return Fail(typeError(in, "integer", where));
          out = static_cast<T>(s);
        }
        return {};
      }
      if (in.is_number_float()) {
        double d = in.template get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
            d <= static_cast<double>(std::numeric_limits<T>::max())) {
          out = static_cast<T>(d);
          return {};
        }
      }
      return Fail(typeError(in, "integer", where));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return Fail(typeError(in, "number", where));
      out = in.template get<T>();
      return {};
    } else if constexpr (is_vector<T>::value) {
      if (!in.is_array()) return Fail(typeError(in, "array", where));
      T result;
      result.reserve(in.size());
      for (const auto& e : in) {
        typename T::value_type item{};
        auto st = fromValue(e, item, mode, where);
        if (!st) return st;
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (is_map<T>::value) {
      if (!in.is_object()) return Fail(typeError(in, "object", where));
      T result;
      for (auto it = in.begin(); it != in.end(); ++it) {
        typename T::mapped_type item{};
        auto st = fromValue(it.value(), item, mode, where);
        if (!st) return st;
        result[it.key()] = std::move(item);
      }
      out = std::move(result);
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace detail
}  // namespace zarn::platform::json
