// Aligned text tables: cells end at a tab, the text after a line's last tab is not part of a
// column, and a line without tabs ends the block of lines that align together. Every table
// of the program uses minimum cell width 0 and padding 2, padded with blanks.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform::tabwriter {

// Format aligns tab-separated text.
std::string Format(const std::string& text, size_t minwidth = 0, size_t padding = 2);

// Table collects rows and aligns them; each row's cells are joined with tabs.
class Table {
 public:
  // Row adds one line; its last cell is not padded.
  void Row(const std::vector<std::string>& cells);
  std::string String() const { return Format(text_); }

 private:
  std::string text_;
};

// Width is the display width of UTF-8 text (wide characters count two, marks zero).
size_t Width(const std::string& s);

}  // namespace zarn::platform::tabwriter
