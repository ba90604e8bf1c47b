/*
 * Turns ignore rules into a list of shell-style patterns and tests relative paths against them.
 * The loader climbs from a directory towards the root until it meets a rules file, and the parser
 * turns that text into patterns. The file test and the whole-directory test share one matcher,
 * which compares code points and backtracks to the latest star. The first pattern that matches
 * decides, and no rule can bring a path back.
 */
#include "cli/cookbook/huloignore.h"

#include <filesystem>

#include "platform/errors/text.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::cli::cookbook {

namespace {

// Code points; a byte that is not valid UTF-8 gets a value of its own past the Unicode range
// so it only ever matches itself.
std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = platform::errors::DecodeRune(s);
    out.push_back(d.ok ? d.rune : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[0])));
    // Dropping at least one byte keeps the loop moving when the decoder reports width 0.
    s.remove_prefix(d.width ? d.width : 1);
  }
  return out;
}

// matchSet tries the set starting at p[i] == '['. It returns false in `valid` when the set
// is never closed; `next` is the position after its `]`.
bool matchSet(const std::u32string& p, size_t i, char32_t c, size_t& next, bool& valid) {
  valid = false;
  i++;
  bool negate = false;
  if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
    negate = true;
    i++;
  }
  bool hit = false;
  if (i < p.size() && p[i] == U']') {
    valid = true;
    next = i + 1;
    return negate;  // `[]` matches nothing, `[!]` anything
  }
  // Reads one set member, taking the character after a backslash literally; false means the
  // pattern ended first, so the set is unclosed.
  auto take = [&](char32_t& out) {
    if (i >= p.size()) return false;
    if (p[i] == U'\\') {
      if (++i >= p.size()) return false;
    }
    out = p[i++];
    return true;
  };
  while (i < p.size() && p[i] != U']') {
    char32_t lo;
    if (!take(lo)) return false;
    char32_t hi = lo;
    bool range = false;
    // A `-` right before `]` is an ordinary member: `[a-]` holds `a` and `-`.
    if (i + 1 < p.size() && p[i] == U'-' && p[i + 1] != U']') {
      i++;
      if (!take(hi)) return false;
      range = true;
    }
    if (!range) {
      hit = hit || c == lo;
    } else if (lo <= hi) {
      hit = hit || (c >= lo && c <= hi);
    } else {
      hit = hit || c == lo || c == hi;
    }
  }
  if (i >= p.size()) return false;
  valid = true;
  next = i + 1;
  return hit != negate;
}

bool endsInUnescapedStar(std::string_view p) {
  if (p.empty() || p.back() != '*') return false;
  size_t slashes = 0;
  // Backslashes pair up, so an even run before the star leaves it live: `a\\*` ends in a star,
  // `a\*` does not.
  for (size_t i = p.size() - 1; i > 0 && p[i - 1] == '\\'; i--) slashes++;
  return slashes % 2 == 0;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view path) {
  std::u32string p = runes(pattern), s = runes(path);
  // Only the first character of the whole path is special: `*.swp` misses `.x.swp` but takes
  // `sub/.x.swp`.
  if (!s.empty() && s[0] == U'.') {
    bool dotted = (!p.empty() && p[0] == U'.') || (p.size() > 1 && p[0] == U'\\' && p[1] == U'.');
    if (!dotted) return false;
  }
  size_t pi = 0, si = 0;
  // starP is the pattern position after the latest star run and starS the path position where that
  // run's match ends; npos means no star yet, so a mismatch is final.
  size_t starP = std::u32string::npos, starS = 0;
  auto restIsStarTail = [&](size_t at) {
    // stars, then an optional lone backslash, match whatever remains
    size_t k = at;
    while (k < p.size() && p[k] == U'*') k++;
    if (k == at) return false;
    return k == p.size() || (k + 1 == p.size() && p[k] == U'\\');
  };
  while (si < s.size()) {
    bool ok = false;
    if (pi < p.size()) {
      char32_t c = p[pi];
      if (c == U'*') {
        if (restIsStarTail(pi)) return true;
        while (pi < p.size() && p[pi] == U'*') pi++;
        starP = pi;
        starS = si;
        continue;
      }
      if (c == U'?') {
        pi++;
        si++;
        continue;
      }
      if (c == U'[') {
        size_t next = 0;
        bool valid = false;
        if (matchSet(p, pi, s[si], next, valid) && valid) {
          pi = next;
          si++;
          continue;
        }
        if (!valid) return false;  // an unclosed set never matches
      } else if (c == U'\\' && pi + 1 < p.size()) {
        if (p[pi + 1] == s[si]) {
          pi += 2;
          si++;
          ok = true;
        }
      } else if (c == s[si]) {
        pi++;
        si++;
        ok = true;
      }
    }
    if (ok) continue;
    if (starP == std::u32string::npos) return false;
    // The star takes one more character and matching restarts after it. With `a*b*c` on `aXbYbZc`,
    // the second star grows from nothing to `YbZ`.
    si = ++starS;
    pi = starP;
  }
  if (pi == p.size()) return true;
  return restIsStarTail(pi);
}

Huloignore Huloignore::Parse(std::string_view text) {
  std::vector<std::string> patterns;
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') patterns.emplace_back(line);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return Huloignore(std::move(patterns));
}

bool Huloignore::Ignores(std::string_view path) const {
  if (path.empty() || path == ".") return false;
  for (const auto& p : patterns_) {
    if (MatchPattern(p, path)) return true;
  }
  return false;
}

bool Huloignore::Prunes(std::string_view dir) const {
  std::string withSlash = std::string(dir) + "/";
  for (const auto& p : patterns_) {
    if (endsInUnescapedStar(p) && MatchPattern(p, withSlash)) return true;
  }
  return false;
}

Result<Huloignore> LoadHuloignore(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path at = fs::absolute(platform::fsutil::PathOf(dir), ec);
  if (ec) return Fail(platform::fsutil::ErrnoError("abs", dir, ec.value()));
  at = at.lexically_normal();
  // A trailing slash leaves an empty file name; without this step the same directory would be
  // searched twice.
  if (!at.has_filename() && at != at.root_path()) at = at.parent_path();
  for (;;) {
    std::string candidate = platform::fsutil::TextOf(at / "huloignore");
    auto st = platform::fsutil::Stat(candidate);
    if (st) {
      // The nearest entry decides even when it is not a regular file: the result is no rules, and
      // parents are not tried.
      if (!st->isRegular) return Huloignore();
      auto text = platform::fsutil::ReadFile(candidate);
      if (!text) return Fail(text.error());
      return Huloignore::Parse(*text);
    }
    // Only a missing file sends the search upwards; another failure is returned instead of passing
    // for an absence of rules.
    if (!platform::errors::Is(st.error(), platform::fsutil::ErrNotExist)) return Fail(st.error());
    fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) break;
    at = parent;
  }
  return Huloignore();
}

}  // namespace zarn::cli::cookbook
