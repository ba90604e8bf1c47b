/*
 * Turns bytes, runes, durations and floats into the text that messages carry. Escaping and quoting
 * share one loop shape: decode the sequence at the front, append it or its escape, then drop as
 * many bytes as the decoder reported. A bad byte is reported with width 1, so the loop moves on
 * and picks up again at the next byte. Durations are written backwards from the end of a fixed
 * buffer, while floats are rebuilt from their shortest digits and exponent.
 */
#include "platform/errors/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zarn::platform::errors {

DecodedRune DecodeRune(std::string_view s) {
  // Width 0 would stall a loop that advances by width, so callers test for empty input first.
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest rune that needs this length; the check after the loop uses it to reject
    // overlong forms. For C3 A9, r starts at 3 and becomes 3 << 6 | 0x29, which is 0xE9.
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A cut-off sequence costs one byte, not the whole remainder: E2 80 at the end yields two
  // separate bad bytes.
  if (s.size() < n) return {0xFFFD, 1, false};
  for (size_t i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below min 0x80, and is refused. Surrogates and values above 0x10FFFF are
  // not valid in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

// Does not validate r: a surrogate would come out as three bytes that DecodeRune refuses, so
// callers must rule it out beforehand.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // Letters, marks, numbers, punctuation and symbols print. Separators, controls, format
  // characters and unassigned runes fall to the default, so U+00A0 is escaped while the ASCII
  // space was accepted above.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Backslashes and quotes in the input stay as they are, so the result is for reading and cannot be
// turned back into the original bytes.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.ok) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if ((d.rune < 0x20 && d.rune != '\n' && d.rune != '\t') || d.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

namespace {

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the printable test, since the quote and the backslash are printable and would
  // be copied unescaped. Just the quote in use is escaped: a double quote inside single quotes
  // stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.ok) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros dropped, into the end of buf; returns new start.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, that of the most negative count, takes 25 characters, so 32 leaves room.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // it, in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place for the unit's prefix letter in front of the s; the branches below fill
    // it.
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8
      w--;
      std::memcpy(&buf[w], "\xC2\xB5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, rest);
    // For 1100ns the fraction step writes .1 and leaves 1, which gives 1.1 before the unit.
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest = 0;
    w = fmtFrac(buf, w, u, 9, rest);
    // From here u counts whole seconds. 7384 leaves 4 seconds and 123 minutes, then 3 minutes and
    // 2 hours, giving 2h3m4s. Once a larger unit appears, the smaller ones are written even when
    // zero, as in 1h0m0s.
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart to keep its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out by the exponent rule.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits = s.substr(0, epos);
  // With the point removed, digits holds only significant digits, and exp says where the point
  // belongs: after digit exp + 1.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 1e-4 has exp -4, so three zeros go between the point and the digit: 0.0001.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp + 1) >= digits.size()) {
    // The number is whole: 1e20 has one digit and needs 21, so 20 zeros are appended.
    out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    // 123456789.25 has exp 8, so the point goes after the ninth digit.
    out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return neg ? "-" + out : out;
}

}  // namespace zarn::platform::errors
