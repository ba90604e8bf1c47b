// The notation used by every message: %q quoting, %v of plain values, durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::platform::errors {

// Quote renders s in double quotes with backslash escapes; printable Unicode is kept,
// invalid UTF-8 bytes become \xHH, other unprintable runes \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

// EscapeControls makes text from elsewhere (a server, a guest program) safe to print on a
// terminal: control characters other than newline and tab, C1 controls and invalid UTF-8
// bytes become \xHH or \u00HH, so none of them reaches the terminal as an escape sequence.
std::string EscapeControls(std::string_view s);

// QuoteRune renders one rune in single quotes with the same escapes.
std::string QuoteRune(char32_t r);

// FormatDuration renders d like "1m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// FormatFloat renders a double the way %v does: shortest round-trip digits, exponent
// form when the exponent is below -4 or at least 21 ("1e+21", "1e-05", "0.1", "+Inf").
std::string FormatFloat(double v);

// IsPrintRune reports whether a rune is printed as itself by Quote.
bool IsPrintRune(char32_t r);

// DecodeRune reads one UTF-8 sequence from s; width 1 with ok=false marks an invalid byte.
struct DecodedRune {
  char32_t rune;
  size_t width;
  bool ok;
};
DecodedRune DecodeRune(std::string_view s);

// AppendRune writes r as UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace zarn::platform::errors
