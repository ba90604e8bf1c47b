// A multi-line text area with soft wrapping, optional line numbers and vertical
// scrolling. Only the visible rows are laid out, so large texts stay responsive.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tui/binding.h"
#include "platform/tui/cursor.h"
#include "platform/tui/key.h"
#include "platform/tui/msg.h"
#include "platform/tui/style.h"

namespace zarn::platform::tui {

struct TextAreaKeyMap {
  Binding CharacterForward{{"right", "ctrl+f"}};
  Binding CharacterBackward{{"left", "ctrl+b"}};
  Binding WordForward{{"alt+right", "ctrl+right", "alt+f"}};
  Binding WordBackward{{"alt+left", "ctrl+left", "alt+b"}};
  Binding LineNext{{"down", "ctrl+n"}};
  Binding LinePrevious{{"up", "ctrl+p"}};
  Binding DeleteWordBackward{{"alt+backspace", "ctrl+w"}};
  Binding DeleteWordForward{{"alt+delete", "alt+d"}};
  Binding DeleteAfterCursor{{"ctrl+k"}};
  Binding DeleteBeforeCursor{{"ctrl+u"}};
  Binding InsertNewline{{"enter", "ctrl+m"}};
  Binding DeleteCharacterBackward{{"backspace", "ctrl+h"}};
  Binding DeleteCharacterForward{{"delete", "ctrl+d"}};
  Binding LineStart{{"home", "ctrl+a"}};
  Binding LineEnd{{"end", "ctrl+e"}};
  Binding PageUp{{"pgup"}};
  Binding PageDown{{"pgdown"}};
  Binding InputBegin{{"ctrl+home", "alt+<"}};
  Binding InputEnd{{"ctrl+end", "alt+>"}};
  Binding Paste{{"ctrl+v"}};
};

class TextArea {
 public:
  std::string Prompt = "┃ ";
  std::string Placeholder;
  bool ShowLineNumbers = true;
  int MaxHeight = 99;  // the most rows SetHeight grants; 0 is no limit
  Style PromptStyle = Style().Foreground(238);
  Style LineNumberStyle = Style().Foreground(241);
  Style CursorLineNumberStyle = Style().Foreground(250);
  Style TextStyle;
  Style PlaceholderStyle = Style().Foreground(240);
  TextAreaKeyMap KeyMap;
  Cursor cursor;

  TextArea();

  Cmd Update(const Msg& msg);
  std::string View() const;

  Cmd Focus();
  void Blur();
  bool Focused() const { return cursor.Focused(); }

  void SetValue(std::string_view text);
  std::string Value() const;
  void InsertString(std::string_view text);
  void Reset() { SetValue(""); }

  // SetWidth sets the whole width: line numbers and prompt included.
  void SetWidth(int w);
  int Width() const { return width_; }
  void SetHeight(int h);
  int Height() const { return height_; }

  size_t LineCount() const { return lines_.size(); }
  size_t Line() const { return row_; }
  size_t Column() const { return col_; }
  // Cursor movement: within the line, and to the start or end of the text.
  void SetCursor(size_t col);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(lines_[row_].size()); }
  void MoveToBegin();
  void MoveToEnd();

 private:
  using Pos = std::pair<size_t, size_t>;  // line, wrapped row within it

  int gutterWidth() const;
  int contentWidth() const;
  std::vector<size_t> wrap(const std::u32string& line) const;
  size_t subOf(size_t line, size_t col) const;
  void scrollToCursor();
  void insert(std::u32string_view runes);
  void moveVertical(int rows);
  void rememberColumn();
  size_t columnAtOffset(const std::u32string& line, size_t start, size_t end, int offset) const;
  size_t wordStart() const;
  size_t wordEnd() const;

  std::vector<std::u32string> lines_;
  size_t row_ = 0, col_ = 0;
  int goal_ = 0;  // display column kept while moving up and down
  int width_ = 40, height_ = 6;
  Pos top_{0, 0};
};

}  // namespace zarn::platform::tui
