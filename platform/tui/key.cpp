/*
 * Turns terminal bytes into key events and converts keys to and from their binding names. Feed
 * appends input to a buffer and calls decodeOne until the buffer is empty or its tail is
 * incomplete; that tail stays for the next call. Flush decodes what is left with final set, which
 * makes decodeOne settle for what it has. Escape sequences go on to decodeCSI, which maps the
 * parameters and final byte to a key and its modifiers.
 */
#include "platform/tui/key.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/errors/text.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {

namespace {

const char* baseName(KeyType t) {
  switch (t) {
    case KeyType::Enter: return "enter";
    case KeyType::Tab: return "tab";
    case KeyType::ShiftTab: return "shift+tab";
    case KeyType::Backspace: return "backspace";
    case KeyType::Delete: return "delete";
    case KeyType::Insert: return "insert";
    case KeyType::Esc: return "esc";
    case KeyType::Up: return "up";
    case KeyType::Down: return "down";
    case KeyType::Left: return "left";
    case KeyType::Right: return "right";
    case KeyType::Home: return "home";
    case KeyType::End: return "end";
    case KeyType::PgUp: return "pgup";
    case KeyType::PgDown: return "pgdown";
    default: return "";
  }
}

KeyMsg withMods(KeyType t, int mod) {
  KeyMsg k = KeyMsg::Of(t);
  // xterm modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4)
  if (mod > 1) {
    // A parameter of 5 gives bits 4, ctrl alone; 6 gives 5, shift and ctrl. Values of 0 and 1 mean
    // no modifier.
    int bits = mod - 1;
    k.shift = bits & 1;
    k.alt = bits & 2;
    k.ctrlMod = bits & 4;
  }
  if (t == KeyType::Tab && k.shift) {
    k.type = KeyType::ShiftTab;
    k.shift = false;
  }
  return k;
}

KeyMsg functionKey(int n, int mod) {
  KeyMsg k = withMods(KeyType::Function, mod);
  k.fn = n;
  return k;
}

// Splits at semicolons: "1;5" gives 1 and 5. An empty string still gives one 0, so the result is
// never empty, and a field that does not start with a number, such as "?1", counts as 0.
std::vector<int> csiParams(std::string_view p) {
  std::vector<int> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(';', i);
    if (j == std::string_view::npos) j = p.size();
    int v = 0;
    std::from_chars(p.data() + i, p.data() + j, v);
    out.push_back(v);
    i = j + 1;
  }
  return out;
}

// Decodes a complete CSI sequence (params and final byte); false for ones we ignore.
bool decodeCSI(std::string_view params, char final, KeyMsg& k) {
  auto ps = csiParams(params);
  // The modifier is the second parameter: "3;5" with a final ~ is ctrl+delete. Without one, 1
  // stands for no modifier.
  int mod = ps.size() > 1 ? ps[1] : 1;
  switch (final) {
    case 'A': k = withMods(KeyType::Up, mod); return true;
    case 'B': k = withMods(KeyType::Down, mod); return true;
    case 'C': k = withMods(KeyType::Right, mod); return true;
    case 'D': k = withMods(KeyType::Left, mod); return true;
    case 'H': k = withMods(KeyType::Home, mod); return true;
    case 'F': k = withMods(KeyType::End, mod); return true;
    case 'Z': k = KeyMsg::Of(KeyType::ShiftTab); return true;
    case 'P': k = functionKey(1, mod); return true;
    case 'Q': k = functionKey(2, mod); return true;
    case 'R': k = functionKey(3, mod); return true;
    case 'S': k = functionKey(4, mod); return true;
    case '~':
      switch (ps.empty() ? 0 : ps[0]) {
        case 1: case 7: k = withMods(KeyType::Home, mod); return true;
        case 4: case 8: k = withMods(KeyType::End, mod); return true;
        case 2: k = withMods(KeyType::Insert, mod); return true;
        case 3: k = withMods(KeyType::Delete, mod); return true;
        case 5: k = withMods(KeyType::PgUp, mod); return true;
        case 6: k = withMods(KeyType::PgDown, mod); return true;
        case 11: case 12: case 13: case 14: case 15:
          k = functionKey(ps[0] == 15 ? 5 : ps[0] - 10, mod);
          return true;
        // The codes have gaps at 16 and 22, so the offset changes: 17 to 21 are F6 to F10, and 23
        // and 24 are F11 and F12.
        case 17: case 18: case 19: case 20: case 21:
          k = functionKey(ps[0] - 11, mod);
          return true;
        case 23: case 24:
          k = functionKey(ps[0] - 12, mod);
          return true;
        default: return false;
      }
    default: return false;
  }
}

std::u32string pasteRunes(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // A carriage return, alone or followed by a newline, becomes one newline, so "a\r\nb" and
    // "a\rb" paste alike.
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      norm.push_back(text[i]);
    }
  }
  return ToRunes(norm);
}

}  // namespace

std::string KeyMsg::String() const {
  std::string s;
  if (type == KeyType::Runes && paste) return "[" + FromRunes(runes) + "]";
  // Modifiers are written as alt, ctrl, shift. Bindings are compared as text and KeyFromString
  // expects the same order, so changing it breaks both.
  if (alt) s += "alt+";
  switch (type) {
    case KeyType::Runes: return s + FromRunes(runes);
    case KeyType::Ctrl: return s + "ctrl+" + std::string(1, ctrl);
    case KeyType::Function:
      if (ctrlMod) s += "ctrl+";
      if (shift) s += "shift+";
      return s + fmt::format("f{}", fn);
    default:
      if (ctrlMod) s += "ctrl+";
      if (shift) s += "shift+";
      return s + baseName(type);
  }
}

KeyMsg KeyFromString(std::string_view name) {
  KeyMsg k;
  std::string_view rest = name;
  auto eat = [&](std::string_view prefix) {
    // Something must remain after the prefix, so "alt+" alone stays plain text.
    if (rest.size() > prefix.size() && rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  // Handled before the prefixes are removed; otherwise it would become Tab with a shift flag
  // instead of the ShiftTab type the decoder produces.
  if (name == "shift+tab") return KeyMsg::Of(KeyType::ShiftTab);
  bool alt = eat("alt+");
  bool ctrl = eat("ctrl+");
  bool shift = eat("shift+");
  static const std::pair<const char*, KeyType> named[] = {
      {"enter", KeyType::Enter}, {"tab", KeyType::Tab},       {"backspace", KeyType::Backspace},
      {"delete", KeyType::Delete}, {"insert", KeyType::Insert}, {"esc", KeyType::Esc},
      {"up", KeyType::Up},         {"down", KeyType::Down},     {"left", KeyType::Left},
      {"right", KeyType::Right},   {"home", KeyType::Home},     {"end", KeyType::End},
      {"pgup", KeyType::PgUp},     {"pgdown", KeyType::PgDown},
  };
  for (auto& [n, t] : named) {
    if (rest == n) {
      k = KeyMsg::Of(t);
      k.alt = alt;
      k.ctrlMod = ctrl;
      k.shift = shift;
      return k;
    }
  }
  if (rest.size() > 1 && rest[0] == 'f' && rest[1] >= '1' && rest[1] <= '9') {
    int n = 0;
    auto [p, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
    // The digits must reach the end of the name: "f12" is a function key, "f1x" falls through to
    // text.
    if (ec == std::errc() && p == rest.data() + rest.size()) {
      k = functionKey(n, 1);
      k.alt = alt;
      k.ctrlMod = ctrl;
      k.shift = shift;
      return k;
    }
  }
  if (ctrl && !shift && rest.size() == 1) {
    k = KeyMsg::Ctrl(rest[0]);
    k.alt = alt;
    return k;
  }
  // Counts runes rather than bytes, so alt with a non-ASCII letter is accepted.
  if (alt && !ctrl && !shift && ToRunes(rest).size() == 1) {
    k = KeyMsg::Text(ToRunes(rest));
    k.alt = true;
    return k;
  }
  // Uses the full name, not the remainder, so removed prefixes come back: "ctrl+alt+up", with its
  // modifiers out of order, becomes text as a whole.
  return KeyMsg::Text(ToRunes(name));
}

// Needs a non-empty s. With final set it must never return 0, because Flush would then loop
// forever.
size_t InputParser::decodeOne(std::string_view s, std::vector<KeyMsg>& out, bool final) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == 0x1b) {
    // An ESC with nothing after it is the Esc key at once, whether or not final is set.
    if (s.size() == 1) {
      out.push_back(KeyMsg::Of(KeyType::Esc));
      return 1;
    }
    if (s[1] == '[') {
      static constexpr std::string_view pasteStart = "\x1b[200~";
      static constexpr std::string_view pasteEnd = "\x1b[201~";
      if (s.substr(0, pasteStart.size()) == pasteStart) {
        size_t end = s.find(pasteEnd, pasteStart.size());
        if (end == std::string_view::npos) {
          // The whole paste is held until its end marker arrives, so it is delivered as one key
          // message.
          if (!final) return 0;
          end = s.size();
        }
        out.push_back(KeyMsg::Text(pasteRunes(s.substr(pasteStart.size(), end - pasteStart.size())), true));
        // When final cuts a paste short, end is already the size of s, and the marker length would
        // go past it.
        return std::min(s.size(), end + pasteEnd.size());
      }
      if (pasteStart.substr(0, s.size()) == s && !final) return 0;
      size_t i = 2;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) i++;
      if (i >= s.size()) {
        if (!final) return 0;
        // An unfinished sequence: alt+[ followed by whatever came.
        KeyMsg k = KeyMsg::Rune('[');
        k.alt = true;
        out.push_back(k);
        // Only ESC and the bracket are consumed; the bytes after them are decoded as ordinary
        // keys.
        return 2;
      }
      auto f = static_cast<unsigned char>(s[i]);
      if (f >= 0x40 && f <= 0x7E) {
        KeyMsg k;
        // For ESC [1;5C, i stops at 5, the parameters are "1;5" and 6 bytes are used. A complete
        // but unknown sequence is consumed without producing a key.
        if (decodeCSI(s.substr(2, i - 2), static_cast<char>(f), k)) out.push_back(k);
        return i + 1;
      }
      // Malformed: drop the introducer.
      return 2;
    }
    if (s[1] == 'O') {
      if (s.size() < 3) {
        if (!final) return 0;
        KeyMsg k = KeyMsg::Rune('O');
        k.alt = true;
        out.push_back(k);
        return 2;
      }
      KeyMsg k;
      // These sequences carry no parameters, so the final byte alone selects the key, without
      // modifiers.
      if (decodeCSI("", s[2], k)) {
        out.push_back(k);
        return 3;
      }
      // Not a known key: two bytes are used and the third is decoded by itself, so ESC O x gives
      // alt+O and then x.
      k = KeyMsg::Rune('O');
      k.alt = true;
      out.push_back(k);
      return 2;
    }
    // ESC followed by a key: that key with alt.
    std::vector<KeyMsg> inner;
    size_t n = decodeOne(s.substr(1), inner, final);
    // If the inner key is incomplete, the ESC must stay buffered with it or the alt would be lost.
    if (n == 0) return 0;
    for (auto& k : inner) k.alt = true;
    out.insert(out.end(), inner.begin(), inner.end());
    return n + 1;
  }
  // These cases come before the letter rule below, which would turn Enter into ctrl+m and Tab into
  // ctrl+i.
  switch (c) {
    case '\r': out.push_back(KeyMsg::Of(KeyType::Enter)); return 1;
    case '\t': out.push_back(KeyMsg::Of(KeyType::Tab)); return 1;
    case 0x7f: out.push_back(KeyMsg::Of(KeyType::Backspace)); return 1;
    case 0x00: out.push_back(KeyMsg::Ctrl('@')); return 1;
    case 0x1c: out.push_back(KeyMsg::Ctrl('\\')); return 1;
    case 0x1d: out.push_back(KeyMsg::Ctrl(']')); return 1;
    case 0x1e: out.push_back(KeyMsg::Ctrl('^')); return 1;
    case 0x1f: out.push_back(KeyMsg::Ctrl('_')); return 1;
    default: break;
  }
  if (c < 0x20) {
    // Codes 1 to 26 map to letters: 3 gives 'a' + 2, which is c.
    out.push_back(KeyMsg::Ctrl(static_cast<char>('a' + c - 1)));
    return 1;
  }
  if (c < 0x80) {
    out.push_back(KeyMsg::Rune(c));
    return 1;
  }
  auto d = errors::DecodeRune(s);
  if (!d.ok) {
    // The lead byte tells the sequence length: 0xE4 needs 3 bytes, so with 2 held Feed waits.
    // Otherwise one byte becomes U+FFFD and decoding resumes at the next byte.
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (s.size() < need && !final) return 0;
    out.push_back(KeyMsg::Rune(0xFFFD));
    return 1;
  }
  out.push_back(KeyMsg::Rune(d.rune));
  return d.width;
}

std::vector<KeyMsg> InputParser::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  size_t i = 0;
  while (i < buf_.size()) {
    size_t n = decodeOne(std::string_view(buf_).substr(i), out, false);
    if (n == 0) break;
    i += n;
  }
  // Only decoded bytes are removed; an incomplete tail stays and is decoded again from its start
  // on the next call.
  buf_.erase(0, i);
  return out;
}

std::vector<KeyMsg> InputParser::Flush() {
  std::vector<KeyMsg> out;
  size_t i = 0;
  while (i < buf_.size()) i += decodeOne(std::string_view(buf_).substr(i), out, true);
  buf_.clear();
  return out;
}

}  // namespace zarn::platform::tui
