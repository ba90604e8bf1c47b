/*
 * Edits a single line of text held as code points, with a cursor index and the index of the first
 * visible one. Changes to the text, cursor or width end in fit(), which moves the visible window;
 * View only reads the result. Focus lives in the cursor object, and without it Update ignores
 * every message. Pasting takes two steps: the key returns a command, and the text comes in later
 * as a clipboard message bearing this cursor's id.
 */
#include "platform/tui/textinput.h"

#include "platform/tui/clipboard.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {

namespace {

// Besides blank and tab, words end at the no-break space (0xA0) and the ideographic space
// (0x3000).
bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == 0x3000 || r == 0xA0; }

}  // namespace

Cmd TextInput::Focus() { return cursor.Focus(); }

void TextInput::Blur() { cursor.Blur(); }

void TextInput::SetValue(std::string_view v) {
  value_ = ToRunes(v);
  // Line breaks and tabs become blanks one for one, so the text stays on one row and its length
  // does not change.
  for (auto& r : value_) {
    if (r == '\n' || r == '\r' || r == '\t') r = ' ';
  }
  if (CharLimit > 0 && value_.size() > static_cast<size_t>(CharLimit)) value_.resize(CharLimit);
  pos_ = value_.size();
  fit();
}

std::string TextInput::Value() const { return FromRunes(value_); }

void TextInput::SetCursor(size_t pos) {
  pos_ = std::min(pos, value_.size());
  fit();
}

void TextInput::SetWidth(int w) {
  width_ = std::max(0, w);
  fit();
}

// Leaves the window alone, so callers must run fit() afterwards.
void TextInput::insert(std::u32string_view runes) {
  std::u32string add(runes);
  for (auto& r : add) {
    if (r == '\n' || r == '\r' || r == '\t') r = ' ';
  }
  if (CharLimit > 0) {
    // The comparison keeps the unsigned subtraction from wrapping when the text is already longer
    // than the limit. With a limit of 5 and 3 runes present, 2 more are accepted and the rest of
    // the insertion is dropped.
    size_t room = value_.size() < static_cast<size_t>(CharLimit) ? CharLimit - value_.size() : 0;
    if (add.size() > room) add.resize(room);
  }
  value_.insert(pos_, add);
  pos_ += add.size();
}

// Keeps the cursor inside the visible window and the window as full as it can be.
void TextInput::fit() {
  if (width_ <= 0) {
    offset_ = 0;
    return;
  }
  // A cursor that moved left of the window pulls the window with it.
  offset_ = std::min(offset_, pos_);
  std::u32string_view v(value_);
  auto widthBetween = [&](size_t a, size_t b) { return RunesWidth(v.substr(a, b - a)); };
  // The cursor needs room for the whole cluster it covers, or for one blank cell at the end of the
  // text.
  int cursorCell = pos_ < value_.size() ? GraphemeWidth(v.substr(pos_, NextGrapheme(v, pos_) - pos_)) : 1;
  while (offset_ < pos_ && widthBetween(offset_, pos_) + cursorCell > width_) offset_ = NextGrapheme(v, offset_);
  // Moves the window back while everything from there to the end still fits, so deleting text
  // leaves no needless gap at the right. For "abcdefghij" in 5 cells with the cursor at the end,
  // the offset stays 6: "ghij" and the cursor take 5, one more letter would take 6.
  while (offset_ > 0) {
    size_t prev = PrevGrapheme(v, offset_);
    int tail = widthBetween(prev, value_.size()) + (pos_ == value_.size() ? 1 : 0);
    if (tail > width_) break;
    offset_ = prev;
  }
}

// Skips blanks first, then the word: from the end of "hello world" it gives 6, and from 6 it gives
// 0.
size_t TextInput::wordStart(size_t from) const {
  size_t i = from;
  while (i > 0 && isSpace(value_[i - 1])) i--;
  while (i > 0 && !isSpace(value_[i - 1])) i--;
  return i;
}

// Mirrors wordStart: in "one two" it goes from 0 to 3, and from 3 over the blank to 7.
size_t TextInput::wordEnd(size_t from) const {
  size_t i = from;
  while (i < value_.size() && isSpace(value_[i])) i++;
  while (i < value_.size() && !isSpace(value_[i])) i++;
  return i;
}

Cmd TextInput::Update(const Msg& msg) {
  if (!Focused()) return {};
  if (auto* c = msg.As<ClipboardMsg>()) {
    // The id check keeps a paste meant for another input out of this one.
    if (c->target != cursor.id() || c->err) return {};
    insert(ToRunes(c->text));
    fit();
    return cursor.Reset();
  }
  auto* k = msg.As<KeyMsg>();
  if (!k) return cursor.Update(msg);

  // This view points into value_, so a branch must finish reading it before it erases or inserts.
  std::u32string_view v(value_);
  const auto& km = KeyMap;
  Cmd extra;
  if (km.DeleteWordBackward.Matches(*k)) {
    size_t s = wordStart(pos_);
    value_.erase(s, pos_ - s);
    pos_ = s;
  } else if (km.DeleteWordForward.Matches(*k)) {
    value_.erase(pos_, wordEnd(pos_) - pos_);
  } else if (km.DeleteCharacterBackward.Matches(*k)) {
    if (pos_ > 0) {
      size_t s = PrevGrapheme(v, pos_);
      value_.erase(s, pos_ - s);
      pos_ = s;
    }
  } else if (km.DeleteCharacterForward.Matches(*k)) {
    if (pos_ < value_.size()) value_.erase(pos_, NextGrapheme(v, pos_) - pos_);
  } else if (km.DeleteAfterCursor.Matches(*k)) {
    value_.erase(pos_);
  } else if (km.DeleteBeforeCursor.Matches(*k)) {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (km.WordForward.Matches(*k)) {
    pos_ = wordEnd(pos_);
  } else if (km.WordBackward.Matches(*k)) {
    pos_ = wordStart(pos_);
  } else if (km.CharacterForward.Matches(*k)) {
    pos_ = NextGrapheme(v, pos_);
  } else if (km.CharacterBackward.Matches(*k)) {
    pos_ = PrevGrapheme(v, pos_);
  } else if (km.LineStart.Matches(*k)) {
    pos_ = 0;
  } else if (km.LineEnd.Matches(*k)) {
    pos_ = value_.size();
  } else if (km.Paste.Matches(*k)) {
    // Bindings are tested before plain text, so a bound key is never typed into the value.
    extra = PasteFromClipboard(cursor.id());
  } else if (k->type == KeyType::Runes && !k->alt) {
    insert(k->runes);
  } else {
    // An unhandled key returns early, without restarting the blink cycle.
    return {};
  }
  fit();
  return Batch(cursor.Reset(), std::move(extra));
}

std::string TextInput::View() const {
  std::string out = PromptStyle.Inline(Prompt);
  std::u32string_view v(value_);
  if (value_.empty() && !Placeholder.empty()) {
    std::u32string ph = ToRunes(Placeholder);
    if (width_ > 0 && RunesWidth(ph) > width_) ph = ToRunes(Truncate(Placeholder, width_));
    // With focus, the cursor is drawn over the placeholder's first cluster instead of beside it,
    // so the width stays the same.
    if (!Focused() || ph.empty()) return out + PlaceholderStyle.Inline(FromRunes(ph));
    size_t first = NextGrapheme(ph, 0);
    return out + cursor.View(FromRunes(std::u32string_view(ph).substr(0, first))) +
           PlaceholderStyle.Inline(FromRunes(std::u32string_view(ph).substr(first)));
  }
  size_t end = value_.size();
  if (width_ > 0) {
    int used = 0;
    end = offset_;
    while (end < value_.size()) {
      size_t n = NextGrapheme(v, end);
      int w = GraphemeWidth(v.substr(end, n - end));
      // A wide cluster that would cross the edge is left out whole: five cells hold two wide
      // characters, using four.
      if (used + w > width_) break;
      used += w;
      end = n;
    }
  }
  if (!Focused() || pos_ < offset_ || pos_ > end) return out + TextStyle.Inline(FromRunes(v.substr(offset_, end - offset_)));
  out += TextStyle.Inline(FromRunes(v.substr(offset_, pos_ - offset_)));
  if (pos_ < value_.size()) {
    size_t n = NextGrapheme(v, pos_);
    out += cursor.View(FromRunes(v.substr(pos_, n - pos_)));
    // The test also keeps end - n from wrapping when the cursor covers the last visible cluster.
    if (n < end) out += TextStyle.Inline(FromRunes(v.substr(n, end - n)));
  } else {
    out += cursor.View(" ");
  }
  return out;
}

}  // namespace zarn::platform::tui
