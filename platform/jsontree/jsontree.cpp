/*
 * Reads JSON into a tree that keeps what a plain parse would lose, and writes it back. The
 * Tokenizer steps through the text with a state for what may come next and a stack of open
 * containers, so grammar errors surface there with line and column; parseValue pulls tokens from
 * it and builds the tree. Numbers stay as their literal text and objects keep their members in
 * order, duplicates included, with Find choosing the last. Write and WriteIndent share one
 * recursive writer, and strings go through AppendQuoted.
 */
#include "platform/jsontree/jsontree.h"

#include <fmt/format.h>

#include "platform/errors/text.h"

namespace zarn::platform::jsontree {

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit; readString turns that into an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at s[0] for messages: 'x', '\n', '"'.
std::string quoteChar(std::string_view s) {
  // s must not be empty, because a failed decode reads s[0]. A byte that is not valid UTF-8 is
  // shown in hex, such as '\xff'.
  auto d = errors::DecodeRune(s);
  if (!d.ok) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(s[0]));
  if (d.rune == '"') return "'\"'";
  return errors::QuoteRune(d.rune);
}

}  // namespace

std::string SyntaxError::Message() const { return fmt::format("{} at line {}, column {}", msg, line, column); }

const char* KindName(TokenKind k) {
  switch (k) {
    case TokenKind::Delim: return "delimiter";
    case TokenKind::String: return "string";
    case TokenKind::Number: return "number";
    case TokenKind::Bool: return "bool";
    case TokenKind::Null: return "null";
  }
  return "token";
}

// Works out line and column by rescanning from the start of the input, so positions cost nothing
// until an error occurs. Both count from 1, and an offset past the end is reported at the end.
Error Tokenizer::ErrorAt(size_t offset, std::string msg) const {
  offset = std::min(offset, in_.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; i++) {
    if (in_[i] == '\n') line++, lineStart = i + 1;
  }
  size_t column = 1;
  for (size_t i = lineStart; i < offset; i++) {
    // Count characters, not bytes: continuation bytes do not start one.
    if ((static_cast<unsigned char>(in_[i]) & 0xC0) != 0x80) column++;
  }
  return errors::Make<SyntaxError>(std::move(msg), offset, line, column);
}

// The places where a value may start. After an element or a member's value the state is ArrayValue
// or ObjectValue, so a comma has to come first.
bool Tokenizer::valueAllowed() const {
  return state_ == State::Top || state_ == State::ArrayStart || state_ == State::ArrayComma ||
         state_ == State::ObjectColon;
}

// Sets the state after a complete value, judged by the container around it: true on the stack
// means an object, false an array. Outside every container the state returns to Top, so Next would
// accept another value; Parse is what insists on just one.
void Tokenizer::afterValue() {
  if (stack_.empty()) {
    state_ = State::Top;
  } else {
    state_ = stack_.back() ? State::ObjectValue : State::ArrayValue;
  }
}

// Words the error from the current state, so it must be called before the state changes. at has to
// lie inside the input, since quoteChar reads the character there.
Error Tokenizer::unexpected(size_t at) const {
  const char* context = "looking for beginning of value";
  switch (state_) {
    case State::ArrayValue: context = "after array element"; break;
    case State::ObjectStart:
    case State::ObjectComma: context = "looking for beginning of object key string"; break;
    case State::ObjectKey: context = "after object key"; break;
    case State::ObjectValue: context = "after object key:value pair"; break;
    default: break;
  }
  return ErrorAt(at, fmt::format("invalid character {} {}", quoteChar(in_.substr(at)), context));
}

// Not a pure test: it moves pos_ past whitespace, so on false pos_ stands on the next real
// character.
bool Tokenizer::AtEnd() {
  while (pos_ < in_.size() && isWS(in_[pos_])) pos_++;
  return pos_ >= in_.size();
}

// Returns the next token, or an empty optional once the input ends outside all containers. Colons
// and commas are checked and swallowed here, so callers never see them: {"a":1} comes out as {,
// "a", 1 and }. Empty input also yields the empty optional, which Parse turns into an error.
Result<std::optional<Token>> Tokenizer::Next() {
  while (true) {
    while (pos_ < in_.size() && isWS(in_[pos_])) pos_++;
    if (pos_ >= in_.size()) {
      if (stack_.empty() && state_ == State::Top) return std::optional<Token>();
      return Fail(ErrorAt(pos_, "unexpected end of JSON input"));
    }
    char c = in_[pos_];
    Token t;
    t.offset = pos_;
    switch (c) {
      case '{':
      case '[':
        if (!valueAllowed()) return Fail(unexpected(pos_));
        // Checked before the push, so at most kMaxDepth containers are open at once. This also
        // bounds the recursion in parseValue.
        if (stack_.size() >= kMaxDepth) return Fail(ErrorAt(pos_, "exceeded max depth"));
        stack_.push_back(c == '{');
        state_ = c == '{' ? State::ObjectStart : State::ArrayStart;
        pos_++;
        t.kind = TokenKind::Delim;
        t.delim = c;
        t.raw = in_.substr(t.offset, 1);
        return std::optional<Token>(std::move(t));
      case ']':
      case '}': {
        // The state alone tells whether a closer fits. "[}" fails because ArrayStart does not
        // admit a brace, and "[1,]" fails because the comma left ArrayComma. Passing this test
        // also means the stack is not empty for the pop below.
        bool ok = c == ']' ? (state_ == State::ArrayStart || state_ == State::ArrayValue)
                           : (state_ == State::ObjectStart || state_ == State::ObjectValue);
        if (!ok) return Fail(unexpected(pos_));
        stack_.pop_back();
        // Comes after the pop, because the closed container now counts as a finished value of its
        // parent.
        afterValue();
        pos_++;
        t.kind = TokenKind::Delim;
        t.delim = c;
        t.raw = in_.substr(t.offset, 1);
        return std::optional<Token>(std::move(t));
      }
      case ':':
        if (state_ != State::ObjectKey) return Fail(unexpected(pos_));
        // The colon yields no token; it moves the state to where a value is allowed, and the loop
        // goes on to read it.
        state_ = State::ObjectColon;
        pos_++;
        continue;
      case ',':
        if (state_ == State::ArrayValue) {
          state_ = State::ArrayComma;
        } else if (state_ == State::ObjectValue) {
          state_ = State::ObjectComma;
        } else {
          return Fail(unexpected(pos_));
        }
        pos_++;
        continue;
      case '"': {
        // A string is a key right after the opening brace or a comma in an object; elsewhere it
        // has to be an allowed value. The distinction is made before reading, as it decides the
        // next state.
        bool key = state_ == State::ObjectStart || state_ == State::ObjectComma;
        if (!key && !valueAllowed()) return Fail(unexpected(pos_));
        auto s = readString();
        if (!s) return Fail(s.error());
        t.kind = TokenKind::String;
        t.text = std::move(*s);
        // text holds the decoded string, while raw spans the source as written, quotes and escapes
        // included.
        t.raw = in_.substr(t.offset, pos_ - t.offset);
        if (key) {
          // After a key the single legal character is a colon, so this must not go through
          // afterValue.
          state_ = State::ObjectKey;
        } else {
          afterValue();
        }
        return std::optional<Token>(std::move(t));
      }
      default: {
        if (!valueAllowed()) return Fail(unexpected(pos_));
        Result<std::string> text;
        if (c == '-' || isDigit(c)) {
          text = readNumber();
          t.kind = TokenKind::Number;
        } else if (c == 't' || c == 'f' || c == 'n') {
          // The first letter fixes the kind before the rest is read; a misspelt word fails inside
          // readLiteral.
          text = readLiteral();
          t.kind = c == 'n' ? TokenKind::Null : TokenKind::Bool;
        } else {
          return Fail(unexpected(pos_));
        }
        if (!text) return Fail(text.error());
        t.text = std::move(*text);
        t.raw = in_.substr(t.offset, pos_ - t.offset);
        afterValue();
        return std::optional<Token>(std::move(t));
      }
    }
  }
}

// Expects pos_ on the opening quote and leaves it just after the closing one. The result is the
// decoded text, with undecodable bytes and lone surrogates replaced by U+FFFD; raw control
// characters are refused.
Result<std::string> Tokenizer::readString() {
  pos_++;  // the opening quote
  std::string out;
  while (true) {
    // Copies a stretch of plain ASCII in one append and stops at whatever needs a closer look: a
    // quote, a backslash, a control character or a byte of 0x80 and up.
    size_t run = pos_;
    while (run < in_.size()) {
      auto u = static_cast<unsigned char>(in_[run]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
      run++;
    }
    out.append(in_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= in_.size()) return Fail(ErrorAt(pos_, "unexpected end of JSON input"));
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      pos_++;
      return out;
    }
    if (c < 0x20) return Fail(ErrorAt(pos_, fmt::format("invalid character {} in string literal", quoteChar(in_.substr(pos_)))));
    if (c >= 0x80) {
      auto d = errors::DecodeRune(in_.substr(pos_));
      if (d.ok) {
        out.append(in_.substr(pos_, d.width));
        pos_ += d.width;
      } else {
        errors::AppendRune(out, 0xFFFD);
        // Moves by one byte, so each bad byte becomes one U+FFFD and the next valid character is
        // still found.
        pos_++;
      }
      continue;
    }
    // A backslash escape.
    pos_++;
    if (pos_ >= in_.size()) return Fail(ErrorAt(pos_, "unexpected end of JSON input"));
    char e = in_[pos_];
    switch (e) {
      // continue here resumes the outer loop; a 'u' breaks out of the switch to the hex digits
      // below.
      case '"': case '\\': case '/': out.push_back(e); pos_++; continue;
      case 'b': out.push_back('\b'); pos_++; continue;
      case 'f': out.push_back('\f'); pos_++; continue;
      case 'n': out.push_back('\n'); pos_++; continue;
      case 'r': out.push_back('\r'); pos_++; continue;
      case 't': out.push_back('\t'); pos_++; continue;
      case 'u': break;
      default:
        return Fail(ErrorAt(pos_, fmt::format("invalid character {} in string escape code", quoteChar(in_.substr(pos_)))));
    }
    // Reads four hex digits from at without moving pos_, so the caller can look at a second escape
    // before deciding to consume it.
    auto hex4 = [&](size_t at) -> Result<char32_t> {
      char32_t r = 0;
      for (size_t i = at; i < at + 4; i++) {
        if (i >= in_.size()) return Fail(ErrorAt(i, "unexpected end of JSON input"));
        int h = hexValue(in_[i]);
        if (h < 0) {
          return Fail(ErrorAt(i, fmt::format("invalid character {} in \\u hexadecimal character escape",
                                             quoteChar(in_.substr(i)))));
        }
        r = r * 16 + static_cast<char32_t>(h);
      }
      return r;
    };
    auto r = hex4(pos_ + 1);
    if (!r) return Fail(r.error());
    // Steps over the u and its four digits.
    pos_ += 5;
    char32_t rune = *r;
    if (rune >= 0xD800 && rune < 0xDC00) {
      // A high surrogate pairs with a following \u low surrogate; alone it is invalid.
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        auto low = hex4(pos_ + 2);
        if (!low) return Fail(low.error());
        if (*low >= 0xDC00 && *low < 0xE000) {
          rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
          pos_ += 6;
        } else {
          rune = 0xFFFD;
        }
      } else {
        rune = 0xFFFD;
      }
    } else if (rune >= 0xDC00 && rune < 0xE000) {
      rune = 0xFFFD;
    }
    errors::AppendRune(out, rune);
  }
}

// Checks the number's grammar but returns the literal untouched, so 1.0 and 1e400 keep their
// spelling and no precision or range is lost. Expects pos_ on a minus sign or a digit.
Result<std::string> Tokenizer::readNumber() {
  size_t start = pos_;
  // Distinguishes input that stops too early from a wrong character, as there is nothing to quote
  // at the end.
  auto bad = [&](const char* where) -> Error {
    if (pos_ >= in_.size()) return ErrorAt(pos_, "unexpected end of JSON input");
    return ErrorAt(pos_, fmt::format("invalid character {} {}", quoteChar(in_.substr(pos_)), where));
  };
  if (in_[pos_] == '-') pos_++;
  if (pos_ < in_.size() && in_[pos_] == '0') {
    // A leading zero ends the integer part: in [012] the token is 0, and the 1 after it is then
    // refused as a character after an array element.
    pos_++;
  } else if (pos_ < in_.size() && isDigit(in_[pos_])) {
    while (pos_ < in_.size() && isDigit(in_[pos_])) pos_++;
  } else {
    return Fail(bad("in numeric literal"));
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    pos_++;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return Fail(bad("after decimal point in numeric literal"));
    while (pos_ < in_.size() && isDigit(in_[pos_])) pos_++;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    pos_++;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) pos_++;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return Fail(bad("in exponent of numeric literal"));
    while (pos_ < in_.size() && isDigit(in_[pos_])) pos_++;
  }
  return std::string(in_.substr(start, pos_ - start));
}

// Picks the word by its first letter, then compares letter by letter so that the error points at
// the first wrong one: for "trux" that is the x. On success pos_ is just past the word.
Result<std::string> Tokenizer::readLiteral() {
  std::string_view word = in_[pos_] == 't' ? "true" : in_[pos_] == 'f' ? "false" : "null";
  for (size_t i = 0; i < word.size(); i++, pos_++) {
    if (pos_ >= in_.size()) return Fail(ErrorAt(pos_, "unexpected end of JSON input"));
    if (in_[pos_] != word[i]) {
      return Fail(ErrorAt(pos_, fmt::format("invalid character {} in literal {} (expecting '{}')",
                                            quoteChar(in_.substr(pos_)), word, word[i])));
    }
  }
  return std::string(word);
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  // A bool is held as its text, which the writer copies and operator== compares.
  v.text = b ? "true" : "false";
  return v;
}

// The literal is neither checked nor changed, and write copies it verbatim, so it must already be
// a valid JSON number.
Value Value::Number(std::string literal) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> elems) {
  Value v;
  v.kind = Kind::Array;
  v.elems = std::move(elems);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

// Searches from the back so that the last duplicate wins, as duplicates all stay in members. Gives
// null when the key is missing or there are no members. The pointer leads into the members vector,
// so adding or removing members can invalidate it.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

// Compares spelling and order: the numbers 1 and 1.0 differ, and so do objects whose members are
// arranged differently.
bool operator==(const Value& a, const Value& b) {
  return a.kind == b.kind && a.text == b.text && a.members == b.members && a.elems == b.elems;
}

namespace {

// Builds the value that starts with tok, already taken from tz, and consumes its tokens through
// the matching closer. It calls itself once per nested value.
Result<Value> parseValue(Tokenizer& tz, Token tok) {
  switch (tok.kind) {
    case TokenKind::Null: return Value::Null();
    case TokenKind::Bool: return Value::Bool(tok.text == "true");
    case TokenKind::Number: return Value::Number(std::move(tok.text));
    case TokenKind::String: return Value::String(std::move(tok.text));
    case TokenKind::Delim: break;
  }
  // A Delim token here is an opener: closers are caught in the loop below, and the tokenizer
  // refuses them where a value must start.
  bool object = tok.delim == '{';
  Value v = object ? Value::Object() : Value::Array();
  while (true) {
    auto next = tz.Next();
    if (!next) return Fail(next.error());
    if (!*next) return Fail(tz.ErrorAt(tz.Offset(), "unexpected end of JSON input"));
    Token t = std::move(**next);
    // Either closer will do, since the tokenizer has already checked that it fits the innermost
    // container.
    if (t.kind == TokenKind::Delim && (t.delim == ']' || t.delim == '}')) return v;
    if (!object) {
      auto elem = parseValue(tz, std::move(t));
      if (!elem) return Fail(elem.error());
      v.elems.push_back(std::move(*elem));
      continue;
    }
    // The tokenizer only hands out strings in key position.
    std::string key = std::move(t.text);
    // The tokenizer checks and skips the colon on the way, so the next token begins the value.
    auto valTok = tz.Next();
    if (!valTok) return Fail(valTok.error());
    if (!*valTok) return Fail(tz.ErrorAt(tz.Offset(), "unexpected end of JSON input"));
    auto val = parseValue(tz, std::move(**valTok));
    if (!val) return Fail(val.error());
    // Appends without looking for an equal key, which keeps duplicates and their order.
    v.members.push_back(Member{std::move(key), std::move(*val)});
  }
}

// Recurses once per level of v. depth is the level of v itself, so members are indented at depth +
// 1 and the closing bracket at depth.
void write(std::string& out, const Value& v, std::string_view indent, size_t depth) {
  auto newline = [&](size_t d) {
    // An empty indent means compact output: no line breaks here and no blank after a colon.
    if (indent.empty()) return;
    out.push_back('\n');
    for (size_t i = 0; i < d; i++) out.append(indent);
  };
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool:
    case Kind::Number: out += v.text; return;
    case Kind::String: AppendQuoted(out, v.text); return;
    case Kind::Array:
      if (v.elems.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.elems.size(); i++) {
        if (i) out.push_back(',');
        newline(depth + 1);
        write(out, v.elems[i], indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    case Kind::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i) out.push_back(',');
        newline(depth + 1);
        AppendQuoted(out, v.members[i].key);
        out += indent.empty() ? ":" : ": ";
        write(out, v.members[i].value, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
  }
}

}  // namespace

// Reads exactly one value. An input of nothing but whitespace is an error, as is anything except
// whitespace after the value.
Result<Value> Parse(std::string_view input) {
  Tokenizer tz(input);
  auto first = tz.Next();
  if (!first) return Fail(first.error());
  if (!*first) return Fail(tz.ErrorAt(tz.Offset(), "unexpected end of JSON input"));
  auto v = parseValue(tz, std::move(**first));
  if (!v) return v;
  // This test is needed because the tokenizer would take "1 2" as two values in a row. AtEnd has
  // skipped the blanks, so the error points at the 2.
  if (!tz.AtEnd()) {
    return Fail(tz.ErrorAt(tz.Offset(), fmt::format("invalid character {} after top-level value",
                                                    quoteChar(input.substr(tz.Offset())))));
  }
  return v;
}

std::string Write(const Value& v) {
  std::string out;
  write(out, v, "", 0);
  return out;
}

// indent is the text repeated per level, not a count; an empty one gives the same output as Write.
std::string WriteIndent(const Value& v, std::string_view indent) {
  std::string out;
  write(out, v, indent.empty() ? std::string_view() : indent, 0);
  return out;
}

// Appends s quoted, with the same escapes as EncodeString in platform/json/json.cpp, but copies
// stretches of plain ASCII in one go.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        j++;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      i++;
      continue;
    }
    auto d = errors::DecodeRune(s.substr(i));
    if (!d.ok) {
      out += "\\ufffd";
      // Replaces a single byte and tries again from the next, so valid text after a bad byte is
      // kept.
      i++;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
    } else {
      out.append(s.substr(i, d.width));
      i += d.width;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace zarn::platform::jsontree
