// Text measurement for the terminal: runes, grapheme clusters and display width.
// Every function here skips ANSI escape sequences where it takes styled text.
#pragma once

#include <string>
#include <string_view>

namespace zarn::platform::tui {

// ToRunes decodes UTF-8; invalid bytes become U+FFFD.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

// RuneWidth is the number of cells one code point takes on its own (0 for controls and
// combining marks, 2 for wide East Asian characters and emoji).
int RuneWidth(char32_t r);

// GraphemeWidth is the width of one grapheme cluster: its base character decides, an
// emoji presentation selector widens a narrow base, a flag (pair of regional
// indicators) takes two cells.
int GraphemeWidth(std::u32string_view cluster);

// NextGrapheme returns the index after the cluster that starts at pos; PrevGrapheme the
// start of the cluster that ends at pos.
size_t NextGrapheme(std::u32string_view runes, size_t pos);
size_t PrevGrapheme(std::u32string_view runes, size_t pos);

// RunesWidth and StringWidth measure plain runes and styled UTF-8 text (widest line).
int RunesWidth(std::u32string_view runes);
int StringWidth(std::string_view s);

// StripAnsi removes escape sequences.
std::string StripAnsi(std::string_view s);

// Truncate keeps at most width cells of one line of styled text; escape sequences are
// kept, so styles still open and close. A wide character that does not fit is dropped.
std::string Truncate(std::string_view s, int width);

// AnsiLength returns the length of the escape sequence at the start of s, or 0.
size_t AnsiLength(std::string_view s);

}  // namespace zarn::platform::tui
