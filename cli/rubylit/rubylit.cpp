/*
 * Turns Ruby source into a list of statements without running it. Parse cuts the text into lines,
 * and scanLine strips each line's comment and counts its brackets so that Parse can fold
 * continuation lines into one text. recognise then walks that text with a Cursor and marks the
 * statement literal only if a lower-case name is followed by nothing but strings, symbols,
 * booleans or lists. No errors are returned: text that can't be read as a literal call just leaves
 * literal false and args empty.
 */
#include "cli/rubylit/rubylit.h"

#include <optional>

namespace zarn::cli::rubylit {

const Error errVersionNotLiteral =
    platform::errors::New("version is not a string literal, so it can't be read without running Ruby");

namespace {

bool isLowerName(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Line {
  std::string code;  // text before the first unquoted '#'
  int depth = 0;     // bracket balance of the code
};

// Quote state lasts for one line only. Brackets inside quotes don't count: `gem('a(',` gives a
// depth of 1.
Line scanLine(std::string_view s) {
  Line out;
  char quote = 0;
  size_t end = s.size();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quote) {
      if (c == '\\') {
        // Skips the escaped character, so the `\'` in `'it\'s # x'` doesn't end the string and the
        // `#` stays part of the code.
        i++;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      end = i;
      break;
    } else if (c == '(' || c == '[') {
      out.depth++;
    } else if (c == ')' || c == ']') {
      out.depth--;
    }
  }
  out.code = std::string(s.substr(0, end));
  return out;
}

// The call-start pattern: blanks, a lower-case name, then `(` (after optional blanks) or a blank.
bool beginsCall(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) i++;
  size_t n = i;
  while (i < s.size() && isLowerName(s[i])) i++;
  // A name that runs to the end of the line is no match. Digits end the name as well, so `name2
  // 'a'` fails at the `2`.
  if (i == n || i >= s.size()) return false;
  if (isBlank(s[i])) return true;
  return s[i] == '(';
}

std::string_view trimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // Past the end this gives '\0', so callers can look ahead without a length check.
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void skipBlanks() {
    while (!done() && isBlank(s_[i_])) i_++;
  }
  size_t pos() const { return i_; }
  void advance(size_t n = 1) { i_ += n; }
  std::string_view rest() const { return s_.substr(i_ < s_.size() ? i_ : s_.size()); }

  // A quoted string starting at the cursor; nullopt when it is not a plain literal.
  std::optional<std::string> quoted() {
    char q = peek();
    if (q != '\'' && q != '"') return std::nullopt;
    advance();
    std::string out;
    while (!done()) {
      char c = peek();
      if (c == q) {
        advance();
        return out;
      }
      if (c == '\\') {
        char next = peek(1);
        if (next == '\0') return std::nullopt;
        // Only the string's own quote and the backslash can be escaped. Before any other character
        // a single-quoted string keeps the backslash, so `'a\n'` gives three characters: a,
        // backslash, n.
        if (next == q || next == '\\') {
          out.push_back(next);
        } else if (q == '\'') {
          out.push_back('\\');
          out.push_back(next);
        } else {
          return std::nullopt;  // "\n" and friends need Ruby's rules
        }
        advance(2);
        continue;
      }
      // `#{` interpolates in double quotes only; in single quotes it is plain text.
      if (q == '"' && c == '#' && peek(1) == '{') return std::nullopt;
      out.push_back(c);
      advance();
    }
    return std::nullopt;
  }

  // A string, or a symbol read as its name.
  std::optional<std::string> stringOrSymbol() {
    if (peek() == ':') {
      char n = peek(1);
      if (n == '\'' || n == '"') {
        advance();
        return quoted();
      }
      if (!((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '_')) return std::nullopt;
      advance();
      std::string out;
      while (!done() && isWordChar(peek())) {
        out.push_back(peek());
        advance();
      }
      return out;
    }
    return quoted();
  }

  std::optional<Literal> literal() {
    for (const char* word : {"true", "false"}) {
      std::string_view w(word);
      // The word has to end here: in `trueish` an `i` follows `true`, so it is no boolean and is
      // then refused as a string too.
      if (rest().substr(0, w.size()) == w && !isWordChar(peek(w.size()))) {
        advance(w.size());
        return Literal(w == "true");
      }
    }
    if (peek() == '[') {
      advance();
      std::vector<std::string> items;
      skipBlanks();
      // Unclosed input ends the loop as well, because stringOrSymbol fails at the end of the text.
      // A comma may stand before the `]`, so `['a', :b,]` has two items.
      while (peek() != ']') {
        auto item = stringOrSymbol();
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
        skipBlanks();
        if (peek() == ',') {
          advance();
          skipBlanks();
        } else if (peek() != ']') {
          return std::nullopt;
        }
      }
      advance();
      return Literal(std::move(items));
    }
    auto s = stringOrSymbol();
    if (!s) return std::nullopt;
    return Literal(std::move(*s));
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Fills st in stages: assignment, then method, then literal and args together. An early return
// keeps what was set so far, so a call with computed arguments still carries its method name.
void recognise(Statement& st) {
  Cursor c(st.text);
  c.skipBlanks();
  size_t start = c.pos();
  while (!c.done() && isLowerName(c.peek())) c.advance();
  std::string name(std::string_view(st.text).substr(start, c.pos() - start));
  if (name.empty()) return;

  // `name = value` assigns a local variable ("==" and "=~" are comparisons)
  {
    // Works on a copy, so that c still stands right after the name for the tests below.
    Cursor a = c;
    a.skipBlanks();
    if (a.peek() == '=' && a.peek(1) != '=' && a.peek(1) != '~') st.assignment = true;
  }

  bool paren = false;
  if (c.done() || trimRight(c.rest(), " \t\r").empty()) {
    st.method = name;  // a bare call without arguments
    return;
  }
  if (isBlank(c.peek())) {
    c.skipBlanks();
    if (c.peek() == '(') paren = true;
  } else if (c.peek() == '(') {
    paren = true;
  } else {
    return;  // `name.x`, `name[0]`: not a call of name
  }
  // Also reached for `version = x`, where a blank follows the name, so a caller has to check
  // assignment before relying on method.
  st.method = name;
  if (paren) {
    c.advance();
    c.skipBlanks();
  }

  std::vector<Literal> args;
  for (;;) {
    auto lit = c.literal();
    // A comma with nothing after it ends up here too, which leaves `depends 'a',` not literal.
    if (!lit) return;
    args.push_back(std::move(*lit));
    c.skipBlanks();
    if (c.peek() != ',') break;
    c.advance();
    c.skipBlanks();
  }
  if (paren) {
    if (c.peek() != ')') return;
    c.advance();
  }
  auto tail = c.rest();
  size_t k = 0;
  while (k < tail.size() && (isBlank(tail[k]) || tail[k] == '\r')) k++;
  // Leftover text, such as `+ 'b'` after `name 'a'`, means the argument was only part of an
  // expression.
  if (k < tail.size() && tail[k] != '#') return;
  st.literal = true;
  st.args = std::move(args);
}

}  // namespace

std::vector<Statement> Parse(std::string_view source) {
  std::vector<std::string_view> raw;
  size_t from = 0;
  for (;;) {
    size_t nl = source.find('\n', from);
    if (nl == std::string_view::npos) {
      // The piece after the last newline is kept even when empty, so source that ends in a newline
      // yields one more, empty statement.
      raw.push_back(source.substr(from));
      break;
    }
    std::string_view line = source.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF files
    raw.push_back(line);
    from = nl + 1;
  }

  std::vector<Statement> out;
  size_t i = 0;
  while (i < raw.size()) {
    Statement st;
    st.line = static_cast<int>(i) + 1;
    Line first = scanLine(raw[i]);
    st.text = first.code;
    int depth = first.depth;
    i++;
    // This test comes before the look for an open end, so a line that starts a call is never
    // folded into the one above.
    while (i < raw.size() && !beginsCall(raw[i])) {
      // Trimming keeps a trailing comma in view across blank or comment-only lines, which add only
      // blanks to the text.
      std::string_view so_far = trimRight(st.text, " \t\r");
      bool open = !so_far.empty() && (so_far.back() == ',' || so_far.back() == '(' || so_far.back() == '[');
      // Handles a closing bracket on its own line: after `gem(` and `'a'` the text ends in a
      // quote, but depth is 1 and the next line starts with `)`.
      if (!open && depth >= 1) {
        std::string_view next = raw[i];
        while (!next.empty() && isBlank(next.front())) next.remove_prefix(1);
        open = !next.empty() && (next.front() == ')' || next.front() == ']');
      }
      if (!open) break;
      Line more = scanLine(raw[i]);
      st.text += ' ';
      st.text += more.code;
      depth += more.depth;
      i++;
    }
    recognise(st);
    out.push_back(std::move(st));
  }
  return out;
}

// Cursor::quoted undoes this: `it's` becomes `'it\'s'` and is read back as `it's`.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace zarn::cli::rubylit
