/*
 * Turns version and constraint text into numbers, orders versions and decides whether a version
 * meets a constraint. ParseVersion and ParseConstraint both go through parseVersion, which moves
 * one index along the trimmed text with the small readers and succeeds only when that index
 * reaches the end. Compare holds the ordering, and Satisfies applies the operator to its result
 * after a separate pre-release test. Nothing is shared between calls.
 */
#include "cli/policyfile/resolver/version.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/errors/text.h"

namespace zarn::cli::policyfile::resolver {

using platform::errors::Errorf;
using platform::errors::Quote;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Moves i past the digits and sets out only on success. It fails when there is no digit or the
// value passes 2^63-1; leading zeros are accepted, so "01" reads as 1.
bool readNumber(std::string_view s, size_t& i, uint64_t& out) {
  size_t start = i;
  uint64_t n = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (i < s.size() && isDigit(s[i])) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, so n never passes kMax. With n = 922337203685477580, a 7 is still
    // taken because (kMax - 7) / 10 equals n, while an 8 lowers the quotient by one and fails.
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
    i++;
  }
  out = n;
  return i > start;
}

// Dots count as identifier characters, so "alpha.1" is taken in one go. A null out skips over the
// text without keeping it.
bool readIdent(std::string_view s, size_t& i, std::string* out) {
  size_t start = i;
  while (i < s.size() && isIdentChar(s[i])) i++;
  if (out) out->assign(s.substr(start, i - start));
  return i > start;
}

// The flags record what was written, since "1.2" and "1.2.0" give equal numbers but different
// upper bounds under ~>.
struct Parsed {
  Version v;
  bool minor = false;
  bool patch = false;
};

// On failure p may be partly filled, so callers must not use it.
bool parseVersion(std::string_view text, Parsed& p) {
  std::string_view s = trim(text);
  size_t i = 0;
  if (!readNumber(s, i, p.v.Major)) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!readNumber(s, i, p.v.Minor)) return false;
    p.minor = true;
    if (i < s.size() && s[i] == '.') {
      i++;
      if (!readNumber(s, i, p.v.Patch)) return false;
      p.patch = true;
    }
  }
  // The pre-release is read before the build text; it ends at '+', which is not an identifier
  // character.
  if (i < s.size() && s[i] == '-') {
    i++;
    if (!readIdent(s, i, &p.v.PreRelease)) return false;
  }
  if (i < s.size() && s[i] == '+') {
    i++;
    if (!readIdent(s, i, nullptr)) return false;
  }
  return i == s.size();
}

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Digit runs of any length, compared without converting.
int compareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number, and runs of equal length order
  // the same as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An empty string means a release, which ranks above its pre-releases. Otherwise the dotted parts
// are compared in step: "alpha.2" against "alpha.10" ties on "alpha", then 2 is below 10.
int comparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (;;) {
    size_t ea = a.find('.'), eb = b.find('.');
    std::string_view pa = a.substr(0, ea), pb = b.substr(0, eb);
    bool na = numeric(pa), nb = numeric(pb);
    int c = 0;
    if (na && nb) {
      c = compareDigits(pa, pb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      int r = pa.compare(pb);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
    // All parts so far were equal, so the side with parts left is greater: "alpha" is below
    // "alpha.1".
    bool moreA = ea != std::string_view::npos, moreB = eb != std::string_view::npos;
    if (!moreA || !moreB) {
      if (moreA == moreB) return 0;
      return moreA ? 1 : -1;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!PreRelease.empty()) s += "-" + PreRelease;
  return s;
}

std::string Constraint::Normalized() const {
  // Pessimistic constraints leave out parts that were not written, because adding them would move
  // the bound: "~> 1.2" stops below 2.0.0, but "~> 1.2.0" stops below 1.3.0.
  bool pessimistic = Operator == "~>" || Operator == "~";
  std::string s = fmt::format("{} {}", Operator, Version.Major);
  if (!pessimistic || MinorGiven) s += fmt::format(".{}", Version.Minor);
  if (!pessimistic || PatchGiven) s += fmt::format(".{}", Version.Patch);
  if (!Version.PreRelease.empty()) s += "-" + Version.PreRelease;
  return s;
}

zarn::Result<Version> ParseVersion(std::string_view text) {
  Parsed p;
  if (!parseVersion(text, p)) return zarn::Failf("invalid version {}", Quote(text));
  p.v.Raw = std::string(text);
  return std::move(p.v);
}

zarn::Result<Constraint> ParseConstraint(std::string_view text) {
  // The first match wins, so longer operators must precede their own prefixes. If ">" came before
  // ">=", ">= 1" would leave "= 1" and fail to parse.
  static constexpr std::array<std::string_view, 8> kOps = {">=", "<=", "~>", "~", "!=", "=", ">", "<"};
  std::string_view s = trim(text);
  Constraint c;
  c.Operator = "=";
  for (auto op : kOps) {
    if (s.substr(0, op.size()) == op) {
      c.Operator = std::string(op);
      s.remove_prefix(op.size());
      break;
    }
  }
  Parsed p;
  if (!parseVersion(s, p)) return zarn::Failf("invalid version constraint {}", Quote(text));
  p.v.Raw = std::string(trim(s));
  c.Version = std::move(p.v);
  c.MinorGiven = p.minor;
  c.PatchGiven = p.patch;
  c.Raw = std::string(text);
  return c;
}

int Compare(const Version& a, const Version& b) {
  if (int c = cmp(a.Major, b.Major)) return c;
  if (int c = cmp(a.Minor, b.Minor)) return c;
  if (int c = cmp(a.Patch, b.Patch)) return c;
  return comparePreRelease(a.PreRelease, b.PreRelease);
}

bool Satisfies(const Constraint& c, const Version& v) {
  const Version& cv = c.Version;
  const std::string& op = c.Operator;
  // A pre-release needs a constraint that names one, is exactly zero, or uses < or <=. Thus
  // 2.0.0-rc1 fails ">= 1.0" although it orders above it.
  if (!cv.IsZero() && !v.PreRelease.empty() && cv.PreRelease.empty() && op != "<" && op != "<=") return false;
  int r = Compare(v, cv);
  if (op == "=") return r == 0;
  if (op == "!=") return r != 0;
  if (op == ">") return r > 0;
  if (op == "<") return r < 0;
  if (op == ">=") return r >= 0;
  if (op == "<=") return r <= 0;
  if (op == "~>" || op == "~") {
    // First version past the range: 1.3.0 for "~> 1.2.3", 2.0.0 for both "~> 1.2" and "~> 1".
    Version upper;
    if (c.PatchGiven) {
      upper.Major = cv.Major;
      upper.Minor = cv.Minor + 1;
    } else {
      upper.Major = cv.Major + 1;
    }
    return r >= 0 && Compare(v, upper) < 0;
  }
  return false;
}

}  // namespace zarn::cli::policyfile::resolver
