/*
 * Parses a JSON document into a tree, lets the user change it by keys and writes it back as
 * indented JSON. The tree is flattened into two lists, the selectable units and the screen lines,
 * and the lines hold raw pointers into the tree, so a change to the tree's shape must be followed
 * by rebuild() before anything is drawn. Key messages go from Update() to updateKey(), which picks
 * a handler by state_ first and mode_ second and falls through to navigate(). A session ends by
 * setting finished_, with either aborted_ or committed_ beside it, and Run() reads these once the
 * terminal program has returned.
 */
#include "cli/jsoneditor/jsoneditor.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/progname/progname.h"
#include "platform/errors/text.h"
#include "platform/jsontree/jsontree.h"
#include "platform/tui/cursor.h"
#include "platform/tui/highlight.h"
#include "platform/tui/key.h"
#include "platform/tui/terminal.h"

namespace zarn::cli::jsoneditor {

using platform::errors::Errorf;
using platform::jsontree::Token;
using platform::jsontree::TokenKind;
using platform::jsontree::Tokenizer;
using platform::tui::KeyMsg;
using platform::tui::KeyType;

const Error ErrNoTerminal = platform::errors::New(
    "we couldn't open the editor because there's no terminal here. Pass --file with the updated JSON instead");
const Error ErrAborted = platform::errors::New("zarn: edit aborted");

namespace {

// Indexes into the terminal's 256-colour palette; paint() places them in the foreground escape
// sequence.
constexpr int kKeyColour = 81, kStringColour = 114, kNumberColour = 141, kLiteralColour = 213, kPunctColour = 244;

std::string paint(std::string_view text, int colour) { return fmt::format("\x1b[38;5;{}m{}\x1b[0m", colour, text); }
std::string reverse(std::string_view text) { return text.empty() ? std::string() : fmt::format("\x1b[7m{}\x1b[0m", text); }

Result<node> parseNode(Tokenizer& tz, Token tok);

// Takes the literal with its quotes and looks at what is between them. The size check comes first
// because size() - 2 would wrap around for shorter input. A string such as "a<b" or one with an
// escape gives false, and parseNode() then quotes its decoded text afresh.
bool isPlainLiteral(std::string_view raw) {
  if (raw.size() < 2) return false;
  for (char c : raw.substr(1, raw.size() - 2)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// Next() has three outcomes: an error, a token, or an empty optional at the end of input. The last
// becomes an error here, so callers in the middle of a value can use the token without a further
// check. For the text "[" the error points at column 2, just after the bracket.
Result<Token> nextToken(Tokenizer& tz) {
  auto t = tz.Next();
  if (!t) return Fail(t.error());
  if (!*t) return Fail(tz.ErrorAt(tz.Offset(), "unexpected end of JSON input"));
  return std::move(**t);
}

Error unexpectedDelimiter(char d) { return Errorf("unexpected delimiter {}", platform::errors::Quote(std::string(1, d))); }

// Builds the value that starts with a token the caller has already read, and reads on up to that
// value's last token. Containers recurse with the first token of each child, which is why the
// token is passed in: the caller had to look at it to see whether the container was closing.
Result<node> parseNode(Tokenizer& tz, Token tok) {
  node n;
  switch (tok.kind) {
    case TokenKind::Null:
      n.kind = kindNull;
      n.scalar = "null";
      return n;
    case TokenKind::Bool:
      n.kind = kindBool;
      n.scalar = tok.text;
      return n;
    case TokenKind::Number:
      n.kind = kindNumber;
      n.scalar = std::move(tok.text);
      return n;
    case TokenKind::String:
      n.kind = kindString;
      // Plain ASCII without escapes is already written the way we would write it.
      n.scalar = isPlainLiteral(tok.raw) ? std::string(tok.raw) : platform::jsontree::Quote(tok.text);
      return n;
    case TokenKind::Delim:
      break;
  }
  // A closing bracket is consumed by the loops below, so one that arrives here stands where a
  // value should be.
  if (tok.delim == ']' || tok.delim == '}') return Fail(unexpectedDelimiter(tok.delim));
  if (tok.delim == '[') {
    n.kind = kindArray;
    while (true) {
      ZARN_TRY(t, nextToken(tz));
      if (t.kind == TokenKind::Delim && t.delim == ']') return n;
      ZARN_TRY(elem, parseNode(tz, std::move(t)));
      n.elems.push_back(std::move(elem));
    }
  }
  // Whatever delimiter is left at this point is handled as an opening brace.
  n.kind = kindObject;
  while (true) {
    ZARN_TRY(k, nextToken(tz));
    if (k.kind == TokenKind::Delim && k.delim == '}') return n;
    if (k.kind != TokenKind::String) return Fail(platform::errors::New("object key is not a string"));
    ZARN_TRY(v, nextToken(tz));
    if (v.kind == TokenKind::Delim && (v.delim == ']' || v.delim == '}')) return Fail(unexpectedDelimiter(v.delim));
    ZARN_TRY(val, parseNode(tz, std::move(v)));
    n.members.push_back(member{std::move(k.text), std::move(val)});
  }
}

// The opening bracket is not indented, since the caller has already written the indent and perhaps
// a key; depth applies to the children, one level deeper, and to the closing bracket. For
// {"a":[1]} at depth 0 the key gets 2 blanks, the 1 gets 4 and the ] gets 2.
void encodeTo(std::string& out, const node& n, int depth) {
  switch (n.kind) {
    case kindArray:
    case kindObject: {
      bool obj = n.kind == kindObject;
      size_t count = obj ? n.members.size() : n.elems.size();
      if (count == 0) {
        out += obj ? "{}" : "[]";
        return;
      }
      out += obj ? "{\n" : "[\n";
      for (size_t i = 0; i < count; i++) {
        out.append(2 * static_cast<size_t>(depth + 1), ' ');
        if (obj) {
          platform::jsontree::AppendQuoted(out, n.members[i].key);
          out += ": ";
          encodeTo(out, n.members[i].val, depth + 1);
        } else {
          encodeTo(out, n.elems[i], depth + 1);
        }
        if (i + 1 < count) out.push_back(',');
        out.push_back('\n');
      }
      out.append(2 * static_cast<size_t>(depth), ' ');
      out.push_back(obj ? '}' : ']');
      return;
    }
    default:
      out += n.scalar;
  }
}

bool isContainer(const node& n) { return n.kind == kindArray || n.kind == kindObject; }
size_t childCount(const node& n) { return n.kind == kindObject ? n.members.size() : n.elems.size(); }

// The kind already defaults to null, but the text must be set too: the encoder and the renderer
// write scalar as it stands, and an empty one would leave a hole in the JSON.
node nullNode() {
  node n;
  n.scalar = "null";
  return n;
}

// Matches one typed character without Alt. Pasted text is excluded so that pasting a "d" while
// navigating does not delete a member.
bool isRune(const KeyMsg& k, char32_t r) {
  return k.type == KeyType::Runes && !k.alt && !k.paste && k.runes.size() == 1 && k.runes[0] == r;
}

}  // namespace

// The end check is what makes "1 2" an error; without it the parser would stop after the first
// value and drop the rest.
Result<node> parseTree(std::string_view text) {
  Tokenizer tz(text);
  ZARN_TRY(first, nextToken(tz));
  ZARN_TRY(n, parseNode(tz, std::move(first)));
  if (!tz.AtEnd()) return Fail(platform::errors::New("unexpected trailing data after JSON value"));
  return n;
}

std::string encode(const node& n, int depth) {
  std::string out;
  encodeTo(out, n, depth);
  return out;
}

// The other methods dereference root_ without a check, so even a fresh model owns a null node.
Model::Model() : root_(std::make_unique<node>(nullNode())) {}

// The unit list, the path pool and the lines are left out of the copy and made anew from the
// copied tree. cursor_ is copied before that, so the same place stays selected.
Model::Model(const Model& other)
    : validate_(other.validate_),
      mode_(other.mode_),
      state_(other.state_),
      root_(std::make_unique<node>(*other.root_)),
      cursor_(other.cursor_),
      input_(other.input_),
      editPath_(other.editPath_),
      editKey_(other.editKey_),
      textarea_(other.textarea_),
      blockPath_(other.blockPath_),
      errMsg_(other.errMsg_),
      pending_(other.pending_),
      preview_(other.preview_),
      committed_(other.committed_),
      aborted_(other.aborted_),
      finished_(other.finished_),
      width_(other.width_),
      height_(other.height_) {
  rebuild();  // the copy's lines must point into its own tree
}

// Copies into a temporary and then moves from it. The move hands over the heap node itself, so the
// temporary's line pointers stay valid in this object, and a copy that throws leaves this object
// unchanged.
Model& Model::operator=(const Model& other) {
  if (this != &other) *this = Model(other);
  return *this;
}

Model Model::New(std::string_view document, Validator validate) {
  Model m;
  m.validate_ = std::move(validate);
  m.textarea_.SetWidth(120);
  m.textarea_.SetHeight(20);
  m.textarea_.ShowLineNumbers = true;
  m.textarea_.KeyMap.DeleteCharacterForward.SetEnabled(false);  // ctrl+d belongs to the editor
  m.input_.Prompt = "";
  auto tree = parseTree(document);
  // On a parse failure root_ keeps its null node, and the broken text lives in the text area until
  // Tab or Ctrl-D can parse it.
  if (!tree) {
    m.mode_ = modeRaw;
    m.textarea_.SetValue(document);
    m.textarea_.MoveToBegin();
    m.textarea_.Focus();
    m.errMsg_ = tree.error().message();
  } else {
    *m.root_ = std::move(*tree);
  }
  // Needed on both paths: navigation and drawing rely on a unit list that matches root_, even when
  // that is still the null node.
  m.rebuild();
  m.cursor_ = 0;
  return m;
}

Cmd Model::Init() { return platform::tui::Blink(); }

// A window of 80 by 30 gives a text area of 80 by 25 and an input 76 wide. At 6 rows or fewer the
// text area keeps its earlier height, and at 4 columns or fewer the input keeps its earlier width.
void Model::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  textarea_.SetWidth(width);
  if (height > 6) textarea_.SetHeight(std::max(1, height - 5));
  if (width > 4) input_.SetWidth(width - 4);
}

// ---- the unit list and the rendered lines ----

void Model::addUnit(unitType typ, const std::vector<int>& path, int line) {
  // The pool's size is read before the path is appended, so it is the offset where this path
  // begins. Offsets are stored rather than pointers because the pool may reallocate as it grows.
  // The last line equals the first until layout() corrects it for a container that spans several.
  units_.push_back(unit{typ, static_cast<uint32_t>(pathPool_.size()), static_cast<uint32_t>(path.size()), line, line});
  pathPool_.insert(pathPool_.end(), path.begin(), path.end());
}

// Returns a copy, which callers need: they go on using the path after rebuild() has cleared the
// pool.
std::vector<int> Model::unitPath(size_t i) const {
  const unit& u = units_[i];
  return std::vector<int>(pathPool_.begin() + u.pathStart, pathPool_.begin() + u.pathStart + u.pathLen);
}

// Walks the tree in document order and fills units, paths and lines together, so that indexes into
// one list agree with the others. {"a":1} gives the units key 0 and scalar 0 and three lines.
void Model::rebuild() {
  units_.clear();
  pathPool_.clear();
  lines_.clear();
  std::vector<int> path;
  const node& r = *root_;
  // A scalar or empty root gets a unit with an empty path, so there is something to select. A root
  // with children gets none: its brackets carry unit -1 and cannot be selected.
  if (!isContainer(r) || childCount(r) == 0) {
    addUnit(isContainer(r) ? unitContainer : unitScalar, path, 0);
    lines_.push_back(line{&r, nullptr, 0, isContainer(r) ? line::Empty : line::Scalar, false, -1, 0});
  } else {
    lines_.push_back(line{&r, nullptr, 0, line::Open, false, -1, -1});
    layoutChildren(r, 0, path);
    lines_.push_back(line{&r, nullptr, 0, line::Close, false, -1, -1});
  }
  // Deleting at the end can leave the cursor past the list. With four units and the cursor on 3,
  // removing the last member leaves two units and moves the cursor to 1.
  if (cursor_ >= units_.size()) cursor_ = units_.empty() ? 0 : units_.size() - 1;
}

// One path vector serves the whole walk: each child pushes its index and pops it afterwards, so it
// must be balanced on return. A member yields a key unit and then a value unit with the same path;
// an array element yields a value unit alone.
void Model::layoutChildren(const node& n, int depth, std::vector<int>& path) {
  size_t count = childCount(n);
  for (size_t i = 0; i < count; i++) {
    path.push_back(static_cast<int>(i));
    bool comma = i + 1 < count;
    if (n.kind == kindObject) {
      int keyUnit = static_cast<int>(units_.size());
      addUnit(unitKey, path, static_cast<int>(lines_.size()));
      layout(n.members[i].val, depth + 1, &n.members[i].key, keyUnit, comma, path);
    } else {
      layout(n.elems[i], depth + 1, nullptr, -1, comma, path);
    }
    path.pop_back();
  }
}

// The unit and line numbers are taken before anything is appended, so they name the entries about
// to be added.
void Model::layout(const node& n, int depth, const std::string* key, int keyUnit, bool comma, std::vector<int>& path) {
  int valUnit = static_cast<int>(units_.size());
  int first = static_cast<int>(lines_.size());
  if (!isContainer(n)) {
    addUnit(unitScalar, path, first);
    lines_.push_back(line{&n, key, depth, line::Scalar, comma, keyUnit, valUnit});
    return;
  }
  addUnit(unitContainer, path, first);
  if (childCount(n) == 0) {
    lines_.push_back(line{&n, key, depth, line::Empty, comma, keyUnit, valUnit});
    return;
  }
  // The comma is held back here because it belongs after the closing bracket, which gets it below.
  lines_.push_back(line{&n, key, depth, line::Open, false, keyUnit, valUnit});
  layoutChildren(n, depth, path);
  units_[static_cast<size_t>(valUnit)].last = static_cast<int>(lines_.size());
  lines_.push_back(line{&n, nullptr, depth, line::Close, comma, -1, valUnit});
}

// Follows the indexes from the root; an empty path gives the root and an index that does not fit
// gives null. In {"a":1,"b":[true]} the path 1, 0 leads to true. The pointer lasts until the
// vector that holds the node is changed.
node* Model::nodeAt(const std::vector<int>& path) {
  node* n = root_.get();
  for (int i : path) {
    auto idx = static_cast<size_t>(i);
    if (n->kind == kindObject && idx < n->members.size()) {
      n = &n->members[idx].val;
    } else if (n->kind == kindArray && idx < n->elems.size()) {
      n = &n->elems[idx];
    } else {
      return nullptr;
    }
  }
  return n;
}

// The type is part of the search because a key and its value share one path. The scan is linear,
// and -1 means no such unit.
int Model::findUnit(unitType typ, const std::vector<int>& path) const {
  for (size_t i = 0; i < units_.size(); i++) {
    const unit& u = units_[i];
    if (u.typ == typ && u.pathLen == path.size() &&
        std::equal(path.begin(), path.end(), pathPool_.begin() + u.pathStart)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The line without colours, for use inside a reversed block: each coloured piece ends with a reset
// sequence, which would switch the reversal off halfway.
std::string Model::plainLine(size_t i) const {
  const line& l = lines_[i];
  std::string out(2 * static_cast<size_t>(l.depth), ' ');
  if (l.key) {
    platform::jsontree::AppendQuoted(out, *l.key);
    out += ": ";
  }
  bool obj = l.n->kind == kindObject;
  switch (l.part) {
    case line::Scalar: out += l.n->scalar; break;
    case line::Empty: out += obj ? "{}" : "[]"; break;
    case line::Open: out += obj ? "{" : "["; break;
    case line::Close: out += obj ? "}" : "]"; break;
  }
  if (l.comma) out += ",";
  return out;
}

// Decides what to reverse by comparing the line's unit numbers with the cursor, so a key and its
// value on the same line light up separately.
std::string Model::renderLine(size_t i) const {
  const line& l = lines_[i];
  int sel = units_.empty() ? -1 : static_cast<int>(cursor_);
  const unit* su = sel >= 0 ? &units_[static_cast<size_t>(sel)] : nullptr;
  bool selContainer = su && su->typ == unitContainer;
  int li = static_cast<int>(i);
  // Inside a selected container every line is part of its text.
  if (selContainer && li > su->line && li < su->last) return reverse(plainLine(i));

  std::string indent(2 * static_cast<size_t>(l.depth), ' ');
  bool obj = l.n->kind == kindObject;
  std::string out;
  if (l.part == line::Close) {
    std::string text = indent + (obj ? "}" : "]");
    out = selContainer && li == su->last && l.valUnit == sel ? reverse(text) : indent + paint(obj ? "}" : "]", kPunctColour);
  } else {
    out = indent;
    if (l.key) {
      std::string quoted = platform::jsontree::Quote(*l.key);
      out += l.keyUnit == sel ? reverse(quoted) : paint(quoted, kKeyColour);
      out += paint(":", kPunctColour) + " ";
    }
    // The check for -1 keeps the root's brackets from matching sel, which is -1 when there are no
    // units.
    bool selected = l.valUnit >= 0 && l.valUnit == sel;
    switch (l.part) {
      case line::Scalar: {
        int colour = l.n->kind == kindString   ? kStringColour
                     : l.n->kind == kindNumber ? kNumberColour
                                               : kLiteralColour;
        out += selected ? reverse(l.n->scalar) : paint(l.n->scalar, colour);
        break;
      }
      case line::Empty:
        out += selected ? reverse(obj ? "{}" : "[]") : paint(obj ? "{}" : "[]", kPunctColour);
        break;
      default:
        out += selected ? reverse(obj ? "{" : "[") : paint(obj ? "{" : "[", kPunctColour);
        break;
    }
  }
  if (l.comma) out += paint(",", kPunctColour);
  return out;
}

std::string Model::treeWindow() const {
  size_t total = lines_.size();
  size_t start = 0, count = total;
  if (height_ > 0) {
    size_t v = static_cast<size_t>(std::max(1, height_ - 4));
    if (total > v) {
      size_t sel = units_.empty() ? 0 : static_cast<size_t>(units_[cursor_].line);
      size_t half = v / 2;
      start = sel > half ? sel - half : 0;
      // Near the end the window stops sliding and stays full, which also keeps start + count
      // within the list. For 102 lines and a window of 26, start is at most 76.
      start = std::min(start, total - v);
      count = v;
    }
  }
  std::string out;
  for (size_t i = start; i < start + count; i++) {
    if (i > start) out.push_back('\n');
    out += renderLine(i);
  }
  return out;
}

std::string Model::header() const {
  std::string name = progname::Get();
  if (mode_ == modeRaw) return name + " edit (raw) — Ctrl-D validate & preview · Tab structural · Esc abort";
  if (state_ == stateBlock) return name + " edit (block) — Ctrl-D apply · Esc cancel";
  if (state_ == stateInline) return name + " edit (" + (editKey_ ? "key" : "value") + ") — Enter apply · Esc cancel";
  return name + " edit — ↑/↓ move · Enter edit · a add · d delete · Tab raw · Ctrl-D save · Esc abort";
}

std::string Model::ContentView() const {
  if (mode_ == modeRaw || state_ == stateBlock) return textarea_.View();
  if (state_ == stateInline) return treeWindow() + "\n\n› " + input_.View();
  return treeWindow();
}

std::string Model::View() const {
  if (state_ == statePreview) {
    // The preview does not scroll: what does not fit the window is never shown.
    std::string_view p = preview_;
    // Each step moves pos just past one more newline, and the cut at pos - 1 drops the last of
    // them. A height of 5 keeps three lines. If the newlines run out first, pos is npos and the
    // text stays whole.
    if (height_ > 2) {
      size_t pos = 0;
      for (int i = 0; i < height_ - 2 && pos != std::string_view::npos; i++) {
        pos = p.find('\n', pos);
        if (pos != std::string_view::npos) pos++;
      }
      if (pos != std::string_view::npos) p = p.substr(0, pos - 1);
    }
    return "Preview — Enter or Ctrl-D to confirm, Esc to keep editing\n\n" + std::string(p);
  }
  std::string out = header();
  out += errMsg_.empty() ? "\n\n" : "\nError: " + errMsg_ + "\n\n";
  out += ContentView();
  return out;
}

// Text being typed in an inline or block edit is not included until it is applied, because the
// result comes from root_ in structural mode.
std::string Model::Value() const {
  if (mode_ == modeRaw) {
    std::string text = textarea_.Value();
    auto tree = parseTree(text);
    return tree ? encode(*tree) : text;
  }
  return encode(*root_);
}

// ---- keys ----

void Model::abort() {
  // Both flags are needed: finished_ makes the host stop, and aborted_ tells it not to take the
  // committed text.
  aborted_ = true;
  finished_ = true;
}

Cmd Model::Update(const Msg& msg) {
  if (auto* k = msg.As<KeyMsg>()) return updateKey(*k);
  // There is no return here, so an active input or text area receives the size message as well.
  if (auto* ws = msg.As<platform::tui::WindowSizeMsg>()) SetSize(ws->width, ws->height);
  if (state_ == stateInline) return input_.Update(msg);
  if (state_ == stateBlock || mode_ == modeRaw) return textarea_.Update(msg);
  return {};
}

// The order of the checks matters. Ctrl-C comes first so that no widget can swallow it, and the
// preview comes before raw mode because mode_ is still raw while the preview is open.
Cmd Model::updateKey(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "ctrl+c") {
    abort();
    return {};
  }
  if (state_ == statePreview) {
    if (s == "enter" || s == "ctrl+d") {
      // These are the bytes that passed the validator when the preview was opened, so they are not
      // checked again.
      committed_ = pending_;
      finished_ = true;
    } else if (s == "esc") {
      preview_.clear();
      pending_.clear();
      state_ = stateNone;
    }
    return {};
  }
  if (state_ == stateInline) {
    if (s == "esc") {
      input_.Blur();
      errMsg_.clear();
      state_ = stateNone;
      return {};
    }
    if (s != "enter") return input_.Update(k);
    // For a key the last index names the member within its parent, so the path is cut by one. Key
    // units exist for object members alone, which means the path has at least one index and the
    // parent has members.
    node* target = editKey_ ? nodeAt(std::vector<int>(editPath_.begin(), editPath_.end() - 1)) : nodeAt(editPath_);
    if (!target) return {};
    // A new key or one scalar for another keeps the tree's shape: the layout stays valid.
    bool reshaped = false;
    if (editKey_) {
      // The key is taken as typed, without JSON parsing: title needs no quotes here, while a
      // string value in the branch below does. The quotes are added when the key is drawn or
      // encoded.
      target->members[static_cast<size_t>(editPath_.back())].key = input_.Value();
    } else {
      auto parsed = parseTree(input_.Value());
      if (!parsed) {
        errMsg_ = parsed.error().message();
        return {};
      }
      // Read before the assignment below, which overwrites the old kind. Replacing 1 by [1, 2]
      // sets it, and so does replacing [] by 1.
      reshaped = isContainer(*target) || isContainer(*parsed);
      *target = std::move(*parsed);
    }
    input_.Blur();
    errMsg_.clear();
    state_ = stateNone;
    // Units ahead of the edited value keep their numbers, so below the root the cursor is still on
    // that value afterwards.
    if (reshaped) rebuild();
    return {};
  }
  if (state_ == stateBlock) {
    if (s == "esc") {
      textarea_.Blur();
      errMsg_.clear();
      state_ = stateNone;
      return {};
    }
    if (s != "ctrl+d") return textarea_.Update(k);
    // A failed parse leaves the state and the text alone, so the user can correct it. The
    // replacement may be any JSON value, not just an object.
    auto parsed = parseTree(textarea_.Value());
    if (!parsed) {
      errMsg_ = parsed.error().message();
      return {};
    }
    if (node* target = nodeAt(blockPath_)) *target = std::move(*parsed);
    textarea_.Blur();
    errMsg_.clear();
    state_ = stateNone;
    rebuild();
    return {};
  }
  if (mode_ == modeRaw) {
    // In raw mode Esc leaves the whole editor, unlike the block editor, where it drops the edit.
    if (s == "esc") {
      abort();
      return {};
    }
    if (s == "tab") {
      // The tree is replaced once the text has parsed, so an error loses neither the text nor the
      // previous tree.
      auto parsed = parseTree(textarea_.Value());
      if (!parsed) {
        errMsg_ = parsed.error().message();
        return {};
      }
      *root_ = std::move(*parsed);
      rebuild();
      errMsg_.clear();
      textarea_.Blur();
      mode_ = modeStructural;
      return {};
    }
    if (s == "ctrl+d") {
      auto parsed = parseTree(textarea_.Value());
      if (!parsed) {
        errMsg_ = parsed.error().message();
        return {};
      }
      // The validator and the preview get the re-encoded text, not the typed layout. root_ is not
      // updated on this path.
      std::string bytes = encode(*parsed);
      if (validate_) {
        if (auto st = validate_(bytes); !st) {
          errMsg_ = st.error().message();
          return {};
        }
      }
      errMsg_.clear();
      // The plain text and its coloured form are kept apart so that escape sequences do not end up
      // in the committed document.
      pending_ = std::move(bytes);
      preview_ = platform::tui::HighlightJSON(pending_);
      state_ = statePreview;
      return {};
    }
    return textarea_.Update(k);
  }
  return navigate(k);
}

// Reached in structural mode with no edit open, so single letters are free to act as commands. The
// cursor stops at both ends of the list instead of wrapping.
Cmd Model::navigate(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "up" || isRune(k, 'k')) {
    if (cursor_ > 0) cursor_--;
  } else if (s == "down" || isRune(k, 'j')) {
    if (cursor_ + 1 < units_.size()) cursor_++;
  } else if (s == "enter") {
    return beginEdit();
  } else if (isRune(k, 'a')) {
    add();
  } else if (isRune(k, 'd')) {
    remove();
  } else if (s == "tab") {
    errMsg_.clear();
    textarea_.SetValue(encode(*root_));
    textarea_.MoveToBegin();
    mode_ = modeRaw;
    return platform::tui::Batch(textarea_.Focus(), platform::tui::Blink());
  } else if (s == "ctrl+d") {
    std::string bytes = encode(*root_);
    // An empty std::function tests false, so a model without a validator accepts whatever parses.
    // A refusal leaves the editor open with the message shown; success finishes at once, without
    // the preview that raw mode has.
    if (validate_) {
      if (auto st = validate_(bytes); !st) {
        errMsg_ = st.error().message();
        return {};
      }
    }
    errMsg_.clear();
    committed_ = std::move(bytes);
    finished_ = true;
  } else if (s == "esc") {
    abort();
  }
  return {};
}

Cmd Model::beginEdit() {
  if (units_.empty()) return {};
  // Unit and path are copied because the array case calls rebuild() and then still needs them.
  const unit u = units_[cursor_];
  const std::vector<int> path = unitPath(cursor_);
  if (u.typ == unitKey) {
    node* parent = nodeAt(std::vector<int>(path.begin(), path.end() - 1));
    if (!parent) return {};
    editPath_ = path;
    editKey_ = true;
    input_.SetValue(parent->members[static_cast<size_t>(path.back())].key);
    input_.CursorEnd();
    state_ = stateInline;
    return input_.Focus();
  }
  node* n = nodeAt(path);
  if (!n) return {};
  if (u.typ == unitScalar) {
    editPath_ = path;
    editKey_ = false;
    // The text is the JSON literal itself, so a string appears with its quotes and is parsed again
    // on Enter.
    input_.SetValue(n->scalar);
    input_.CursorEnd();
    state_ = stateInline;
    return input_.Focus();
  }
  // Enter on an array steps into its first element rather than opening an editor. An empty array
  // gets a null first, so [] becomes [null] with that null selected.
  if (n->kind == kindArray) {
    if (n->elems.empty()) n->elems.push_back(nullNode());
    rebuild();
    std::vector<int> first = path;
    first.push_back(0);
    int at = findUnit(n->elems[0].kind == kindArray || n->elems[0].kind == kindObject ? unitContainer : unitScalar, first);
    if (at >= 0) cursor_ = static_cast<size_t>(at);
    return {};
  }
  // An object is edited as text, encoded from depth 0 however deep it lies; its path is kept to
  // find it again when the edit is applied.
  blockPath_ = path;
  textarea_.SetValue(encode(*n));
  textarea_.MoveToBegin();
  state_ = stateBlock;
  return platform::tui::Batch(textarea_.Focus(), platform::tui::Blink());
}

void Model::add() {
  if (units_.empty()) return;
  const unit u = units_[cursor_];
  const std::vector<int> path = unitPath(cursor_);
  unitType want;
  std::vector<int> target;
  if (u.typ == unitContainer) {
    node* n = nodeAt(path);
    if (!n) return;
    target = path;
    // The child count before the append is the index the new child will have.
    target.push_back(static_cast<int>(childCount(*n)));
    if (n->kind == kindObject) {
      n->members.push_back(member{"newKey", nullNode()});
      want = unitKey;
    } else {
      n->elems.push_back(nullNode());
      want = unitScalar;
    }
  } else {
    if (path.empty()) return;  // a scalar document has nowhere to add
    std::vector<int> parentPath(path.begin(), path.end() - 1);
    node* parent = nodeAt(parentPath);
    if (!parent) return;
    // A key and its value share a path, so adding from either inserts after the same member. On
    // the first member of {"a":1,"b":2} the new one gets index 1 and "b" moves to 2.
    size_t at = static_cast<size_t>(path.back()) + 1;
    target = parentPath;
    target.push_back(static_cast<int>(at));
    if (parent->kind == kindObject) {
      parent->members.insert(parent->members.begin() + static_cast<long>(at), member{"newKey", nullNode()});
      want = unitKey;
    } else {
      parent->elems.insert(parent->elems.begin() + static_cast<long>(at), nullNode());
      want = unitScalar;
    }
  }
  // Must come before the search: the target path refers to the new tree, and the insertion may
  // have moved nodes that the old lines point to.
  rebuild();
  int found = findUnit(want, target);
  cursor_ = found >= 0 ? static_cast<size_t>(found) : 0;
}

// Removes the whole member or element, whichever of its units is selected. The cursor keeps its
// number and so lands on what followed: deleting the 2 in [1, 2, 3] selects the 3.
void Model::remove() {
  if (units_.empty()) return;
  const std::vector<int> path = unitPath(cursor_);
  if (path.empty()) return;  // the document itself stays
  node* parent = nodeAt(std::vector<int>(path.begin(), path.end() - 1));
  if (!parent) return;
  auto at = static_cast<long>(path.back());
  if (parent->kind == kindObject) {
    parent->members.erase(parent->members.begin() + at);
  } else {
    parent->elems.erase(parent->elems.begin() + at);
  }
  rebuild();
}

// ---- stand-alone ----

namespace {

// Lets the terminal program drive a model it does not own. The reference keeps the caller's model
// up to date, so that the outcome can be read after the program ends; the model must outlive this
// object.
class runner final : public platform::tui::Model {
 public:
  explicit runner(jsoneditor::Model& m) : m_(m) {}
  Cmd Init() override { return m_.Init(); }
  Cmd Update(const Msg& msg) override {
    Cmd c = m_.Update(msg);
    // Once the editor has finished, its own command is dropped in favour of quitting.
    if (m_.Finished()) return platform::tui::Quit();
    return c;
  }
  std::string View() const override { return m_.View(); }

 private:
  jsoneditor::Model& m_;
};

}  // namespace

Result<std::string> Run(std::string_view document, Validator validate) {
  // Checked before the document is parsed, so a call without a terminal returns at once.
  if (!platform::tui::HasConsole()) return Fail(ErrNoTerminal);
  Model m = Model::New(document, std::move(validate));
  runner r(m);
  platform::tui::Program p(r);
  // A failure of the terminal program is reported ahead of the abort flag.
  if (auto st = p.Run(); !st) return Failf("zarn: edit failed: {}", st.error());
  if (m.Aborted()) return Fail(ErrAborted);
  return m.Committed();
}

}  // namespace zarn::cli::jsoneditor
