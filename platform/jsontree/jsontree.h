// A JSON reader and writer that keep a document as written: object members in document
// order (duplicates too) and numbers as their literal text. Writing such a tree back
// reproduces keys and numbers exactly; only white space and string escapes are
// normalised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::jsontree {

// SyntaxError is every reading error: the message, and where it happened.
class SyntaxError final : public errors::ErrorBase {
 public:
  SyntaxError(std::string msg, size_t offset, size_t line, size_t column)
      : msg(std::move(msg)), offset(offset), line(line), column(column) {}
  std::string Message() const override;

  std::string msg;
  size_t offset;  // bytes from the start of the input
  size_t line;    // 1-based
  size_t column;  // 1-based, in characters
};

enum class TokenKind : uint8_t { Delim, String, Number, Bool, Null };

// KindName names a token kind for messages ("delimiter", "string", ...).
const char* KindName(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::Null;
  char delim = 0;    // '[', ']', '{' or '}'
  std::string text;  // a string's decoded value, a number's literal, "true"/"false"/"null"
  std::string_view raw;  // the token as written in the input
  size_t offset = 0;
};

// Tokenizer reads JSON values as a stream of tokens, checking the grammar as it goes:
// commas and colons are consumed, never returned; object keys come as strings.
class Tokenizer {
 public:
  static constexpr size_t kMaxDepth = 1000;

  explicit Tokenizer(std::string_view input) : in_(input) {}

  // Next returns the next token, or nothing at the clean end of the input.
  Result<std::optional<Token>> Next();
  // AtEnd reports whether only white space is left.
  bool AtEnd();
  // Depth is the number of open arrays and objects.
  size_t Depth() const { return stack_.size(); }
  size_t Offset() const { return pos_; }

  // Error builds a SyntaxError at the given offset of this input.
  Error ErrorAt(size_t offset, std::string msg) const;

 private:
  enum class State : uint8_t {
    Top,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma,
  };
  bool valueAllowed() const;
  void afterValue();
  Error unexpected(size_t at) const;
  Result<std::string> readString();
  Result<std::string> readNumber();
  Result<std::string> readLiteral();

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::Top;
  std::vector<bool> stack_;  // true for an object
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  // Bool: "true" or "false"; Number: the literal; String: the decoded text.
  std::string text;
  std::vector<Member> members;  // objects, in document order
  std::vector<Value> elems;     // arrays

  static Value Null() { return Value{}; }
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> elems = {});
  static Value Object(std::vector<Member> members = {});

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  // Find returns the last member named key (the one a conventional reader keeps).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// Parse reads exactly one value; only white space may follow it.
Result<Value> Parse(std::string_view input);

// Write renders compactly; WriteIndent with one indent per level and ": " after keys.
// Both escape <, > and & (and U+2028, U+2029) so the text is safe inside HTML.
std::string Write(const Value& v);
std::string WriteIndent(const Value& v, std::string_view indent = "  ");

// Quote renders s as a JSON string literal with the same escapes.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace zarn::platform::jsontree
