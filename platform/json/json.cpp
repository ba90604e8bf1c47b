#include "platform/json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/errors/text.h"

namespace zarn::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void encodeIndent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (a < 1e21 && a >= 1e-6) {
    // shortest digits, laid out without an exponent
    bool neg = s[0] == '-';
    auto e = s.find('e');
    int exp = std::stoi(s.substr(e + 1));
    std::string digits = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out;
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return neg ? "-" + out : out;
  }
  // to_chars writes e+21 / e-07; the exponent keeps its sign but loses leading zeros
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size()) {
    s.erase(e + 2, 1);
  }
  return s;
}

void EncodeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    auto d = errors::DecodeRune(s.substr(i));
    if (!d.ok) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

void Encode(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      out += FormatNumber(v.get<double>());
      return;
    case Value::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) encodeIndent(out, indent, depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      if (indent >= 0) encodeIndent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) encodeIndent(out, indent, depth + 1);
        EncodeString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        Encode(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) encodeIndent(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

std::string Marshal(const Value& v) {
  std::string out;
  Encode(out, v, -1);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  Encode(out, v, 2);
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // drop the library's bracketed exception tag
    if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) {
      what = what.substr(p + 2);
    }
    return Failf("json: {}", what);
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
}

namespace detail {

std::string kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

bool nameMatches(std::string_view declared, std::string_view given) {
  return declared.size() == given.size() &&
         std::equal(declared.begin(), declared.end(), given.begin(), [](char a, char b) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(a) == lower(b);
         });
}

Error typeError(const Value& v, std::string_view want, std::string_view where) {
  std::string kind = kindOf(v);
  if (kind == "number") kind = "number " + Marshal(v);
  if (where.empty()) return errors::Errorf("json: cannot unmarshal {} into a value of type {}", kind, want);
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", kind, where, want);
}

Error unknownField(std::string_view name) { return errors::Errorf("json: unknown field {}", errors::Quote(name)); }

}  // namespace detail
}  // namespace zarn::platform::json
