/*
 * Turns JSON values into text and text into values, and supplies the type checks and error wording
 * that the header's field-table templates call. Writing goes through Encode, which walks the value
 * with an explicit stack and hands scalars to FormatNumber and EncodeString; Marshal and
 * MarshalIndent are its compact and two-blank forms. Reading goes through Parse, which measures
 * nesting before the library sees the text, so recursive walks over the result have a known bound.
 * Faults in the text come back as a failed Result, not as an exception.
 */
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

// Takes the shortest round-trip digits from to_chars and, for magnitudes in the plain range,
// places the decimal point itself. NaN and the infinities have no JSON spelling and become null;
// negative zero keeps its sign.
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
    // The exponent picks the layout. 1e-06 has exp -6, so five zeros go between the point and the
    // 1. 1e+20 has one digit but needs 21, so 20 zeros follow it. 1.70000000025e+09 has 12 digits,
    // so the point goes after the tenth: 1700000000.25.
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
  // to_chars pads the exponent to two digits, so there is at most one zero to drop: 1e-07 becomes
  // 1e-7.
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
      // Each undecodable byte gets its own replacement; stepping by one byte lets decoding pick up
      // again at the next valid character.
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

namespace {

// open writes v whole when it has no members to follow, or else its opening bracket and
// answers true.
bool open(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return false;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return false;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return false;
    case Value::value_t::number_float:
      out += FormatNumber(v.get<double>());
      return false;
    case Value::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return false;
    case Value::value_t::array:
    case Value::value_t::object:
      if (v.empty()) {
        out += v.is_array() ? "[]" : "{}";
        return false;
      }
      out.push_back(v.is_array() ? '[' : '{');
      return true;
    default:  // null, discarded, binary
      out += "null";
      return false;
  }
}

}  // namespace

// Encode keeps its own stack of open containers, so no document is too deep to write.
void Encode(std::string& out, const Value& v, int indent, int depth) {
  struct Frame {
    const Value* v;
    Value::const_iterator it;
    int depth;
  };
  // Frames exist for non-empty containers alone, since open has already written scalars and empty
  // containers whole. They point into v, which must not change during the walk.
  std::vector<Frame> stack;
  if (open(out, v)) stack.push_back({&v, v.cbegin(), depth});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      // The closing bracket lines up with the container itself, one level less than its members.
      if (indent >= 0) encodeIndent(out, indent, f.depth);
      out.push_back(f.v->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.it != f.v->cbegin()) out.push_back(',');
    if (indent >= 0) encodeIndent(out, indent, f.depth + 1);
    if (f.v->is_object()) {
      EncodeString(out, f.it.key());
      out.push_back(':');
      if (indent >= 0) out.push_back(' ');
    }
    const Value& child = *f.it;
    int childDepth = f.depth + 1;
    // The iterator moves on before the push, because push_back may reallocate the stack and leave
    // f dangling. child survives that: it refers to the document, not to the stack.
    ++f.it;
    if (open(out, child)) stack.push_back({&child, child.cbegin(), childDepth});  // f is not used after this
  }
}

// Recursion is bounded: documents we read nest no deeper than kMaxDepth.
Value SortKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Sorts pointers to the members, so no subtree is copied just to be reordered. Keys compare by
  // byte, which puts "Zeta" before "alpha". Arrays keep their element order, though objects inside
  // them are sorted too.
  std::vector<std::pair<std::string, const Value*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (const auto& [k, m] : members) out[k] = SortKeys(*m);
  return out;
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

namespace {

// tooDeep finds where arrays and objects first nest deeper than kMaxDepth; the parse that
// follows reports any other fault of the text.
std::optional<size_t> tooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and expose later
        // brackets to the count.
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer leaves the unsigned depth at 0 instead of wrapping it. Whether closers
      // match their openers is left to the parser.
      depth--;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // The check has to come before parsing: SortKeys and the header's fromValue recurse once per
  // level of whatever this returns.
  if (auto at = tooDeep(text)) return Failf("json: nesting deeper than {} levels at byte {}", kMaxDepth, *at);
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
    // Catches what is not a parse_error, such as the out_of_range the library throws for a number
    // like 1e999.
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

// Folds ASCII letters only; other bytes must be identical. Comparing sizes first also keeps
// std::equal from reading past the end of given.
bool nameMatches(std::string_view declared, std::string_view given) {
  return declared.size() == given.size() &&
         std::equal(declared.begin(), declared.end(), given.begin(), [](char a, char b) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(a) == lower(b);
         });
}

// Numbers are quoted with their value, other kinds by name alone. An empty where means the
// document's top level, so the message has no field to name.
Error typeError(const Value& v, std::string_view want, std::string_view where) {
  std::string kind = kindOf(v);
  if (kind == "number") kind = "number " + Marshal(v);
  if (where.empty()) return errors::Errorf("json: cannot unmarshal {} into a value of type {}", kind, want);
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", kind, where, want);
}

Error unknownField(std::string_view name) { return errors::Errorf("json: unknown field {}", errors::Quote(name)); }

}  // namespace detail
}  // namespace zarn::platform::json
