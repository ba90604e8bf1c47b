// Key events and the decoder that turns terminal input bytes into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::tui {

enum class KeyType : uint8_t {
  Runes,  // printable text (one rune per key, or the whole text of a paste)
  Ctrl,   // a control character: `ctrl` holds its letter ('a'..'z', '@', '\\', ']', '^', '_')
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  Function,  // F1..F20: `fn` holds the number
};

struct KeyMsg {
  KeyType type = KeyType::Runes;
  std::u32string runes;
  char ctrl = 0;
  int fn = 0;
  bool alt = false;
  bool paste = false;  // the runes came from a bracketed paste
  bool shift = false;  // modifiers reported with navigation keys
  bool ctrlMod = false;

  // String names the key the way bindings are written: "a", "ctrl+c", "enter", "esc",
  // "tab", "shift+tab", "up", "alt+left", "ctrl+end", "f1", " " for space. A paste
  // prints as its text in brackets so that it never matches a binding.
  std::string String() const;

  static KeyMsg Text(std::u32string runes, bool paste = false) {
    KeyMsg k;
    k.runes = std::move(runes);
    k.paste = paste;
    return k;
  }
  static KeyMsg Rune(char32_t r) { return Text(std::u32string(1, r)); }
  static KeyMsg Of(KeyType t) {
    KeyMsg k;
    k.type = t;
    return k;
  }
  static KeyMsg Ctrl(char c) {
    KeyMsg k = Of(KeyType::Ctrl);
    k.ctrl = c;
    return k;
  }
};

// KeyFromString builds the key a binding string names ("ctrl+d", "alt+up", "x"); used
// by tests and scripted input. An unknown name gives runes of the text itself.
KeyMsg KeyFromString(std::string_view name);

// InputParser decodes a byte stream. Escape sequences and pastes split across reads are
// held until the rest arrives; Flush gives up waiting (a lone escape is the Esc key).
class InputParser {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  bool Pending() const { return !buf_.empty(); }
  std::vector<KeyMsg> Flush();

 private:
  // Decodes one key at the start of s; returns bytes used, 0 when more input is needed.
  size_t decodeOne(std::string_view s, std::vector<KeyMsg>& out, bool final);
  std::string buf_;
};

}  // namespace zarn::platform::tui
