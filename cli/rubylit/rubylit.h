// Reading Ruby source that uses only literal method calls (`depends 'apt', '~> 2.0'`)
// without running Ruby. Anything that is not a literal call is reported as such, so a
// caller can fall back on a real interpreter or explain what to change.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::cli::rubylit {

// A literal argument: a string (or symbol), a boolean, or a list of strings and symbols.
using Literal = std::variant<std::string, bool, std::vector<std::string>>;

// One logical statement: a line plus the continuation lines folded into it.
struct Statement {
  int line = 0;         // 1-based number of the first line
  std::string text;     // code with comments removed, continuation lines joined by one blank
  std::string method;   // the leading method name, empty when the statement is no call
  bool literal = false; // a call whose arguments are all literals
  std::vector<Literal> args;
  bool assignment = false;  // `name = ...` (a local variable, not a call)
};

// Quote writes s as a Ruby single-quoted literal: every backslash doubled, a backslash before
// every single quote.
std::string Quote(std::string_view s);

// Parse splits source into statements and recognises literal calls.
std::vector<Statement> Parse(std::string_view source);

// The version of a metadata file is computed by Ruby code, so it can't be read literally.
extern const Error errVersionNotLiteral;

}  // namespace zarn::cli::rubylit
