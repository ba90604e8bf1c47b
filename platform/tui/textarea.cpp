/*
 * Edits multi-line text held as lines of code points, and draws the part that fits the view.
 * Update turns a key or a pasted text into a change of the lines and the cursor (row_, col_), then
 * recomputes the goal column and scrolls. wrap splits a line into screen rows; cursor movement,
 * scrolling and View all call it, so they agree on where rows begin. lines_ holds at least one
 * line, and top_ names the line and the screen row within it at the top of the view.
 */
#include "platform/tui/textarea.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/errors/text.h"
#include "platform/tui/clipboard.h"
#include "platform/tui/width.h"

namespace zarn::platform::tui {

namespace {

// Besides blank and tab, the ideographic space (0x3000) and the no-break space (0xA0) separate
// words.
bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == 0x3000 || r == 0xA0; }

// Line breaks become separate lines; tabs become blanks, which have a width.
std::vector<std::u32string> splitRunes(std::string_view text) {
  // The result has at least one line, and a final break adds an empty one: "a\n" gives "a" and "".
  // InsertString relies on parts[0] being there.
  std::vector<std::u32string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find_first_of("\r\n", start);
    std::string_view part = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::u32string line;
    line.reserve(part.size());
    for (size_t i = 0; i < part.size();) {
      auto c = static_cast<unsigned char>(part[i]);
      if (c == '\t') {
        line.append(4, U' ');
        i++;
      } else if (c < 0x80) {
        line.push_back(c);
        i++;
      } else {
        auto d = errors::DecodeRune(part.substr(i));
        line.push_back(d.rune);
        // Moves on by at least one byte, so the loop ends even when nothing could be decoded.
        i += d.width == 0 ? 1 : d.width;
      }
    }
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    // "\r\n" is one break; a lone "\r" or "\n" is one too.
    if (text[nl] == '\r' && start < text.size() && text[start] == '\n') start++;
  }
  return out;
}

int digits(size_t n) {
  int d = 1;
  while (n >= 10) n /= 10, d++;
  return d;
}

}  // namespace

// Starts with one empty line, because lines_[row_] is read without a check throughout.
TextArea::TextArea() : lines_(1) {}

Cmd TextArea::Focus() { return cursor.Focus(); }

void TextArea::Blur() { cursor.Blur(); }

// Clears everything before inserting, so the cursor ends up behind the last character of the new
// text.
void TextArea::SetValue(std::string_view text) {
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  top_ = {0, 0};
  InsertString(text);
}

std::string TextArea::Value() const {
  size_t total = 0;
  // A first guess of one byte per code point plus a newline; longer encodings make the string
  // grow.
  for (auto& l : lines_) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i) out.push_back('\n');
    out += FromRunes(lines_[i]);
  }
  return out;
}

// Splits the current line at the cursor and puts the text between the halves. Inserting "x\ny"
// between "ab" and "cd" gives "abx" and "ycd", with the cursor on the second line at column 1.
void TextArea::InsertString(std::string_view text) {
  auto parts = splitRunes(text);
  std::u32string& cur = lines_[row_];
  std::u32string tail = cur.substr(col_);
  cur.erase(col_);
  cur += parts[0];
  if (parts.size() == 1) {
    col_ = cur.size();
    cur += tail;
  } else {
    std::vector<std::u32string> more(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    // Taken before the tail is added, so the cursor lands behind the inserted text and not at the
    // end of the line.
    col_ = more.back().size();
    more.back() += tail;
    // Growing lines_ can move its elements, so cur must not be used from here on.
    lines_.insert(lines_.begin() + static_cast<long>(row_) + 1, std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    row_ += more.size();
  }
  rememberColumn();
  scrollToCursor();
}

// The short path for typed text. Breaks and tabs take the route through InsertString, which keeps
// them out of lines_. Scrolling is left to the caller; Update does it afterwards.
void TextArea::insert(std::u32string_view runes) {
  if (runes.find_first_of(U"\r\n\t") != std::u32string_view::npos) {
    InsertString(FromRunes(runes));
    return;
  }
  lines_[row_].insert(col_, runes);
  col_ += runes.size();
  rememberColumn();
}

void TextArea::SetWidth(int w) {
  width_ = std::max(1, w);
  scrollToCursor();
}

void TextArea::SetHeight(int h) {
  // The height is at least 1; a MaxHeight of 0 or less sets no upper limit.
  height_ = std::max(1, MaxHeight > 0 ? std::min(h, MaxHeight) : h);
  scrollToCursor();
}

void TextArea::SetCursor(size_t col) {
  col_ = std::min(col, lines_[row_].size());
  rememberColumn();
  scrollToCursor();
}

void TextArea::MoveToBegin() {
  row_ = col_ = 0;
  rememberColumn();
  scrollToCursor();
}

void TextArea::MoveToEnd() {
  row_ = lines_.size() - 1;
  col_ = lines_[row_].size();
  rememberColumn();
  scrollToCursor();
}

// Room for at least three digits and a blank: 4 cells up to 999 lines, 5 from 1000. Adding lines
// can therefore narrow the text and change how it wraps.
int TextArea::gutterWidth() const { return ShowLineNumbers ? std::max(3, digits(lines_.size())) + 1 : 0; }

// Stays at 1 or more even if the gutter and prompt fill the width, so wrap has a row to fill.
int TextArea::contentWidth() const { return std::max(1, width_ - gutterWidth() - StringWidth(Prompt)); }

// Returns the index at which each screen row starts, the first being 0. With 4 cells, "abcdef"
// gives {0, 4}. "abcd" also gives {0, 4}, where the second row is empty and there for the cursor.
std::vector<size_t> TextArea::wrap(const std::u32string& line) const {
  int cw = contentWidth();
  std::vector<size_t> starts{0};
  int used = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = NextGrapheme(line, i);
    int w = GraphemeWidth(std::u32string_view(line).substr(i, n - i));
    // A grapheme wider than the whole row still gets placed: without the check on used, an empty
    // row would come before it.
    if (used + w > cw && used > 0) {
      starts.push_back(i);
      used = 0;
    }
    used += w;
    i = n;
  }
  // A full last row leaves no cell for the cursor at the end: it gets a row of its own.
  if (used >= cw && !line.empty()) starts.push_back(line.size());
  return starts;
}

// Finds the last screen row that starts at or before col. An index on a wrap point thus belongs to
// the lower row: with starts {0, 4}, column 4 is in row 1.
size_t TextArea::subOf(size_t line, size_t col) const {
  auto starts = wrap(lines_[line]);
  size_t sub = 0;
  for (size_t i = 0; i < starts.size(); i++) {
    if (starts[i] <= col) sub = i;
  }
  return sub;
}

// Stores the cursor's distance in cells from the start of its screen row. Vertical moves aim for
// it, so edits and sideways moves have to refresh it.
void TextArea::rememberColumn() {
  auto starts = wrap(lines_[row_]);
  size_t sub = 0;
  for (size_t i = 0; i < starts.size(); i++) {
    if (starts[i] <= col_) sub = i;
  }
  goal_ = RunesWidth(std::u32string_view(lines_[row_]).substr(starts[sub], col_ - starts[sub]));
}

size_t TextArea::columnAtOffset(const std::u32string& line, size_t start, size_t end, int offset) const {
  std::u32string_view v(line);
  size_t i = start;
  int used = 0;
  while (i < end) {
    size_t n = NextGrapheme(v, i);
    int w = GraphemeWidth(v.substr(i, n - i));
    // A wide grapheme that would cross the offset is not passed: offset 1 in "中文" stays at the
    // start.
    if (used + w > offset) break;
    used += w;
    i = n;
  }
  return i;
}

// Moves one screen row at a time, crossing into the next or previous line where needed, and stops
// at either end of the text. goal_ is left alone, so passing through a short row does not lose the
// column.
void TextArea::moveVertical(int rows) {
  for (int step = 0; step < std::abs(rows); step++) {
    auto starts = wrap(lines_[row_]);
    size_t sub = 0;
    for (size_t i = 0; i < starts.size(); i++) {
      if (starts[i] <= col_) sub = i;
    }
    if (rows < 0) {
      if (sub > 0) {
        sub--;
      } else if (row_ > 0) {
        row_--;
        starts = wrap(lines_[row_]);
        sub = starts.size() - 1;
      } else {
        break;
      }
    } else {
      if (sub + 1 < starts.size()) {
        sub++;
      } else if (row_ + 1 < lines_.size()) {
        row_++;
        starts = wrap(lines_[row_]);
        sub = 0;
      } else {
        break;
      }
    }
    const auto& line = lines_[row_];
    bool last = sub + 1 == starts.size();
    size_t end = last ? line.size() : starts[sub + 1];
    size_t c = columnAtOffset(line, starts[sub], end, goal_);
    // The end of a wrapped row is the start of the next, so the cursor would show one row too low.
    // With 5 cells, "ab中中" wraps after 4; a goal of 4 reaches index 3, the next row's start, and
    // steps back to 2.
    if (!last && c == end) c = PrevGrapheme(line, end);
    col_ = c;
  }
  scrollToCursor();
}

void TextArea::scrollToCursor() {
  // Text may have become shorter since the last call, so the cursor and the top line are brought
  // back into range first.
  row_ = std::min(row_, lines_.size() - 1);
  col_ = std::min(col_, lines_[row_].size());
  if (top_.first >= lines_.size()) top_ = {lines_.size() - 1, 0};
  Pos cur{row_, subOf(row_, col_)};
  // The cursor is above the view: its row becomes the top one.
  if (cur < top_) {
    top_ = cur;
    return;
  }
  Pos p = cur;
  // Walks up height_ - 1 screen rows from the cursor. Meeting top_ on the way means the cursor is
  // visible and nothing moves; otherwise the row reached becomes the top, which puts the cursor on
  // the last row.
  for (int i = 1; i < height_; i++) {
    if (p <= top_) return;
    if (p.second > 0) {
      p.second--;
    } else if (p.first > 0) {
      p.first--;
      p.second = wrap(lines_[p.first]).size() - 1;
    } else {
      break;
    }
  }
  if (p > top_) top_ = p;
}

// Skips blanks to the left, then the word before them: from the end of "foo bar  " it returns 4.
// It stays within the line.
size_t TextArea::wordStart() const {
  const auto& l = lines_[row_];
  size_t i = col_;
  while (i > 0 && isSpace(l[i - 1])) i--;
  while (i > 0 && !isSpace(l[i - 1])) i--;
  return i;
}

// The mirror of wordStart: blanks first, then the word, so from behind "foo" in "foo bar" it
// returns 7.
size_t TextArea::wordEnd() const {
  const auto& l = lines_[row_];
  size_t i = col_;
  while (i < l.size() && isSpace(l[i])) i++;
  while (i < l.size() && !isSpace(l[i])) i++;
  return i;
}

Cmd TextArea::Update(const Msg& msg) {
  // Without focus each message is dropped, including a paste that was asked for earlier.
  if (!Focused()) return {};
  if (auto* c = msg.As<ClipboardMsg>()) {
    // The reply must carry this cursor's id, so text requested by another field is not inserted
    // here.
    if (c->target != cursor.id() || c->err) return {};
    InsertString(c->text);
    return cursor.Reset();
  }
  auto* k = msg.As<KeyMsg>();
  if (!k) return cursor.Update(msg);

  const auto& km = KeyMap;
  // line and v point into lines_[row_]. Once a branch inserts or erases a line, or changes the
  // text under v, they must not be read again.
  auto& line = lines_[row_];
  std::u32string_view v(line);
  Cmd extra;
  bool vertical = false;
  // The first match wins, so a key bound to two actions runs the earlier one. Plain text comes
  // last, which lets bindings take precedence over typing.
  if (km.DeleteWordBackward.Matches(*k)) {
    if (col_ == 0 && row_ > 0) {
      // Joins with the line above. The column is the old length of that line, so it is read before
      // the text is appended, and the append comes before the erase that destroys line.
      col_ = lines_[row_ - 1].size();
      lines_[row_ - 1] += line;
      lines_.erase(lines_.begin() + static_cast<long>(row_));
      row_--;
    } else {
      size_t s = wordStart();
      line.erase(s, col_ - s);
      col_ = s;
    }
  } else if (km.DeleteWordForward.Matches(*k)) {
    // At the end of a line nothing is removed, because wordEnd does not go past it.
    line.erase(col_, wordEnd() - col_);
  } else if (km.DeleteCharacterBackward.Matches(*k)) {
    if (col_ > 0) {
      // Removes a whole grapheme, so a character made of several code points goes in one stroke.
      size_t s = PrevGrapheme(v, col_);
      line.erase(s, col_ - s);
      col_ = s;
    } else if (row_ > 0) {
      col_ = lines_[row_ - 1].size();
      lines_[row_ - 1] += line;
      lines_.erase(lines_.begin() + static_cast<long>(row_));
      row_--;
    }
  } else if (km.DeleteCharacterForward.Matches(*k)) {
    if (col_ < line.size()) {
      line.erase(col_, NextGrapheme(v, col_) - col_);
    } else if (row_ + 1 < lines_.size()) {
      // At the end of the line the next one is pulled up, and the cursor stays where the two meet.
      line += lines_[row_ + 1];
      lines_.erase(lines_.begin() + static_cast<long>(row_) + 1);
    }
  } else if (km.DeleteAfterCursor.Matches(*k)) {
    line.erase(col_);
  } else if (km.DeleteBeforeCursor.Matches(*k)) {
    line.erase(0, col_);
    col_ = 0;
  } else if (km.InsertNewline.Matches(*k)) {
    std::u32string tail = line.substr(col_);
    line.erase(col_);
    lines_.insert(lines_.begin() + static_cast<long>(row_) + 1, std::move(tail));
    row_++;
    col_ = 0;
  } else if (km.WordForward.Matches(*k)) {
    if (col_ == line.size() && row_ + 1 < lines_.size()) {
      row_++, col_ = 0;
    } else {
      col_ = wordEnd();
    }
  } else if (km.WordBackward.Matches(*k)) {
    if (col_ == 0 && row_ > 0) {
      row_--, col_ = lines_[row_].size();
    } else {
      col_ = wordStart();
    }
  } else if (km.CharacterForward.Matches(*k)) {
    if (col_ < line.size()) {
      col_ = NextGrapheme(v, col_);
    } else if (row_ + 1 < lines_.size()) {
      row_++, col_ = 0;
    }
  } else if (km.CharacterBackward.Matches(*k)) {
    if (col_ > 0) {
      col_ = PrevGrapheme(v, col_);
    } else if (row_ > 0) {
      row_--, col_ = lines_[row_].size();
    }
  } else if (km.LineNext.Matches(*k)) {
    moveVertical(1), vertical = true;
  } else if (km.LinePrevious.Matches(*k)) {
    moveVertical(-1), vertical = true;
  } else if (km.PageDown.Matches(*k)) {
    moveVertical(height_), vertical = true;
  } else if (km.PageUp.Matches(*k)) {
    moveVertical(-height_), vertical = true;
  } else if (km.LineStart.Matches(*k)) {
    col_ = 0;
  } else if (km.LineEnd.Matches(*k)) {
    col_ = line.size();
  } else if (km.InputBegin.Matches(*k)) {
    row_ = col_ = 0;
  } else if (km.InputEnd.Matches(*k)) {
    row_ = lines_.size() - 1;
    col_ = lines_[row_].size();
  } else if (km.Paste.Matches(*k)) {
    // The text comes later as a ClipboardMsg that carries this id, and is inserted by the branch
    // at the top.
    extra = PasteFromClipboard(cursor.id());
  } else if (k->type == KeyType::Runes && !k->alt) {
    insert(k->runes);
  } else {
    // Unbound keys change nothing and leave the cursor's state as it was.
    return {};
  }
  // moveVertical has already scrolled, and recomputing goal_ here would lose the column it aims
  // for.
  if (!vertical) {
    rememberColumn();
    scrollToCursor();
  }
  return Batch(cursor.Reset(), std::move(extra));
}

// Draws from top_ downwards and fills up with blank rows to height_. Each row is gutter, prompt
// and text, padded to the content width, so shorter text covers what was drawn there before.
std::string TextArea::View() const {
  int gw = gutterWidth();
  int cw = contentWidth();
  std::string prompt = PromptStyle.Inline(Prompt);
  std::string out;
  int emitted = 0;
  auto row = [&](std::string gutter, std::string content, int contentCells) {
    if (emitted) out.push_back('\n');
    out += gutter + prompt + content + std::string(std::max(0, cw - contentCells), ' ');
    emitted++;
  };
  auto number = [&](size_t line, bool first) {
    if (!ShowLineNumbers) return std::string();
    // Wrapped continuation rows get a blank gutter, so a number marks the start of a line.
    if (!first) return std::string(gw, ' ');
    std::string n = fmt::format("{:>{}} ", line + 1, gw - 1);
    return (line == row_ && Focused() ? CursorLineNumberStyle : LineNumberStyle).Inline(n);
  };

  bool placeholder = lines_.size() == 1 && lines_[0].empty() && !Placeholder.empty();
  if (placeholder) {
    std::string ph = Truncate(Placeholder, cw);
    std::u32string r = ToRunes(ph);
    if (Focused() && !r.empty()) {
      // The cursor sits on the first grapheme of the placeholder, which is split off so that it
      // can be drawn by the cursor.
      size_t first = NextGrapheme(r, 0);
      row(number(0, true),
          cursor.View(FromRunes(std::u32string_view(r).substr(0, first))) +
              PlaceholderStyle.Inline(FromRunes(std::u32string_view(r).substr(first))),
          RunesWidth(r));
    } else {
      row(number(0, true), PlaceholderStyle.Inline(ph), RunesWidth(r));
    }
  }
  for (size_t line = top_.first; !placeholder && line < lines_.size() && emitted < height_; line++) {
    const std::u32string& l = lines_[line];
    std::u32string_view v(l);
    auto starts = wrap(l);
    // For other lines this is starts.size(), a value sub does not reach, so no cursor is drawn
    // there.
    size_t cursorSub = line == row_ ? subOf(line, col_) : starts.size();
    // The top line may begin in the middle, at the screen row top_ names; later lines begin at
    // their first.
    for (size_t sub = line == top_.first ? top_.second : 0; sub < starts.size() && emitted < height_; sub++) {
      size_t s = starts[sub];
      size_t e = sub + 1 < starts.size() ? starts[sub + 1] : l.size();
      if (sub != cursorSub || !Focused()) {
        row(number(line, sub == 0), TextStyle.Inline(FromRunes(v.substr(s, e - s))), RunesWidth(v.substr(s, e - s)));
        continue;
      }
      std::string content = TextStyle.Inline(FromRunes(v.substr(s, col_ - s)));
      int cells = RunesWidth(v.substr(s, col_ - s));
      if (col_ < e) {
        size_t n = NextGrapheme(v, col_);
        content += cursor.View(FromRunes(v.substr(col_, n - col_)));
        content += TextStyle.Inline(FromRunes(v.substr(n, e - n)));
        cells += RunesWidth(v.substr(col_, e - col_));
      } else {
        // Behind the last character the cursor covers a blank and takes one more cell. It fits
        // because wrap gives a full last row an empty one after it.
        content += cursor.View(" ");
        cells += 1;
      }
      row(number(line, sub == 0), content, cells);
    }
  }
  while (emitted < height_) row(std::string(gw, ' '), "", 0);
  return out;
}

}  // namespace zarn::platform::tui
