// The ignore rules of a `huloignore` file: shell-style patterns matched against a whole
// relative path (`*` crosses `/`), looked up from the cookbook directory towards the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::cli::cookbook {

class Huloignore {
 public:
  Huloignore() = default;
  explicit Huloignore(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // Parse reads the file's text: trimmed lines, without blanks and `#` comments.
  static Huloignore Parse(std::string_view text);

  bool Ignores(std::string_view path) const;
  // Prunes reports whether a directory (relative path, no trailing `/`) is skipped whole.
  bool Prunes(std::string_view dir) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

// LoadHuloignore finds the nearest `huloignore` in dir or one of its parents.
Result<Huloignore> LoadHuloignore(const std::string& dir);

// MatchPattern is the matcher behind Ignores, exposed for its own tests.
bool MatchPattern(std::string_view pattern, std::string_view path);

}  // namespace zarn::cli::cookbook
