// A one-line text input with a blinking cursor, horizontal scrolling and a placeholder.
#pragma once

#include <string>
#include <string_view>

#include "platform/tui/binding.h"
#include "platform/tui/cursor.h"
#include "platform/tui/key.h"
#include "platform/tui/msg.h"
#include "platform/tui/style.h"

namespace zarn::platform::tui {

struct TextInputKeyMap {
  Binding CharacterForward{{"right", "ctrl+f"}};
  Binding CharacterBackward{{"left", "ctrl+b"}};
  Binding WordForward{{"alt+right", "ctrl+right", "alt+f"}};
  Binding WordBackward{{"alt+left", "ctrl+left", "alt+b"}};
  Binding DeleteWordBackward{{"alt+backspace", "ctrl+w"}};
  Binding DeleteWordForward{{"alt+delete", "alt+d"}};
  Binding DeleteAfterCursor{{"ctrl+k"}};
  Binding DeleteBeforeCursor{{"ctrl+u"}};
  Binding DeleteCharacterBackward{{"backspace", "ctrl+h"}};
  Binding DeleteCharacterForward{{"delete", "ctrl+d"}};
  Binding LineStart{{"home", "ctrl+a"}};
  Binding LineEnd{{"end", "ctrl+e"}};
  Binding Paste{{"ctrl+v"}};
};

class TextInput {
 public:
  std::string Prompt = "> ";
  std::string Placeholder;
  Style PromptStyle;
  Style TextStyle;
  Style PlaceholderStyle = Style().Foreground(240);
  int CharLimit = 0;  // runes; 0 is unlimited
  TextInputKeyMap KeyMap;
  Cursor cursor;

  Cmd Update(const Msg& msg);
  std::string View() const;

  Cmd Focus();
  void Blur();
  bool Focused() const { return cursor.Focused(); }

  // SetValue replaces the text and puts the cursor at its end.
  void SetValue(std::string_view v);
  std::string Value() const;
  const std::u32string& Runes() const { return value_; }
  // Position is the cursor's index in runes.
  size_t Position() const { return pos_; }
  void SetCursor(size_t pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(value_.size()); }
  void Reset() { SetValue(""); }
  // SetWidth limits the visible text to w cells (0: no limit); the text scrolls.
  void SetWidth(int w);
  int Width() const { return width_; }

 private:
  void insert(std::u32string_view runes);
  void fit();
  size_t wordStart(size_t from) const;
  size_t wordEnd(size_t from) const;

  std::u32string value_;
  size_t pos_ = 0;
  size_t offset_ = 0;
  int width_ = 0;
};

}  // namespace zarn::platform::tui
