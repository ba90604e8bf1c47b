// Syntax highlighting of JSON for 256-colour terminals.
#pragma once

#include <string>
#include <string_view>

#include "platform/tui/style.h"

namespace zarn::platform::tui {

struct HighlightTheme {
  Color text, key, string, number, literal, errorFg, errorBg;
};

// Monokai's colours mapped to the nearest entries of the 256-colour palette.
HighlightTheme Monokai256();

// HighlightJSON colours keys, strings, numbers, literals and punctuation. Text that is
// not JSON is still returned whole: the parts that do not lex are marked as errors.
std::string HighlightJSON(std::string_view source, const HighlightTheme& theme = Monokai256());

}  // namespace zarn::platform::tui
