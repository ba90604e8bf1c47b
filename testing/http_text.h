// Percent-encoding and header-name helpers the local servers share.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::testing::text {

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

inline int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nothing for a malformed escape rather than passing it through. A plus becomes a space only
// when the caller asks.
inline std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" gives 4 *
      // 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

inline std::string escapeSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15, so it can index hex. A slash, 0x2F,
  // becomes %2F and can't split the segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace zarn::testing::text
