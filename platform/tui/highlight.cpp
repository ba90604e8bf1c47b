/*
 * Colours JSON in one pass, choosing each token's kind from its first characters and wrapping it
 * in colour escapes. It checks no grammar, so fragments and broken input work too. Every branch
 * copies the bytes it consumes and moves forward, so the loop ends and no source text is lost.
 */
#include "platform/tui/highlight.h"

#include <fmt/format.h>

#include <cctype>

namespace zarn::platform::tui {

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t stringEnd(std::string_view s, size_t i) {
  // i is at the opening quote; the token runs to the closing quote or the line's end.
  for (size_t j = i + 1; j < s.size(); j++) {
    // The byte after a backslash is skipped, so the escaped quote in "a\"b" does not end the
    // token.
    if (s[j] == '\\') {
      j++;
    } else if (s[j] == '"') {
      return j + 1;
    } else if (s[j] == '\n') {
      return j;
    }
  }
  return s.size();
}

// Takes the longest run of number characters without checking its form, so both 1e+5 and 1-2 are
// one token.
size_t numberEnd(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == '+' ||
                          s[j] == '.' || s[j] == 'e' || s[j] == 'E')) {
    j++;
  }
  return j;
}

std::string paint(std::string_view text, Color fg, Color bg = Color()) {
  std::string out = "\x1b[";
  if (!fg.none()) out += fmt::format("38;5;{}", fg.index());
  // The semicolon is needed only after a foreground: both colours give 38;5;N;48;5;M, a background
  // alone gives 48;5;M.
  if (!bg.none()) out += fmt::format("{}48;5;{}", fg.none() ? "" : ";", bg.index());
  out += "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace

HighlightTheme Monokai256() {
  // The values are positional and must follow the field order of HighlightTheme.
  return HighlightTheme{
      FromRGB(0xf8, 0xf8, 0xf2),  // text and punctuation
      FromRGB(0xf9, 0x26, 0x72),  // object keys
      FromRGB(0xe6, 0xdb, 0x74),  // strings
      FromRGB(0xae, 0x81, 0xff),  // numbers
      FromRGB(0x66, 0xd9, 0xef),  // true, false, null
      FromRGB(0x96, 0x00, 0x50),  // error foreground
      FromRGB(0x1e, 0x00, 0x10),  // error background
  };
}

std::string HighlightJSON(std::string_view s, const HighlightTheme& theme) {
  std::string out;
  out.reserve(s.size() * 2);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isWS(c)) {
      size_t j = i;
      while (j < s.size() && isWS(s[j])) j++;
      out.append(s.substr(i, j - i));
      i = j;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      out += paint(s.substr(i, 1), theme.text);
      i++;
    } else if (c == '"') {
      size_t j = stringEnd(s, i);
      size_t k = j;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) k++;
      // Only a following colon marks a key. The lookahead passes spaces and tabs but not newlines,
      // so a colon on the next line leaves the string colour.
      bool key = k < s.size() && s[k] == ':';
      out += paint(s.substr(i, j - i), key ? theme.key : theme.string);
      i = j;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = numberEnd(s, i);
      out += paint(s.substr(i, j - i), theme.number);
      // Only the prefix is tested: "trueish" becomes a literal "true" and then an error token
      // "ish".
      i = j;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      out += paint(s.substr(i, 4), theme.literal);
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      out += paint(s.substr(i, 5), theme.literal);
      i += 5;
    } else {
      // Starting one past i consumes at least one byte. For "nul," the error token is "nul" and
      // the comma is coloured normally.
      size_t j = i + 1;
      while (j < s.size() && !isWS(s[j]) && std::string_view("{}[],:\"").find(s[j]) == std::string_view::npos) j++;
      out += paint(s.substr(i, j - i), theme.errorFg, theme.errorBg);
      i = j;
    }
  }
  return out;
}

}  // namespace zarn::platform::tui
