/*
 * Orders version texts, picks the highest of a list and extracts a version from a URL.
 * CompareVersions splits a text into base and pre-release, then compares them piece by piece
 * through compareIdentifiers; LatestVersion is a single pass over that ordering. VersionFromURL is
 * separate and stricter: it accepts only what plainVersion matches, whereas CompareVersions gives
 * an answer for any two texts.
 */
#include "zarn-vendry-api/version.h"

#include <algorithm>

namespace zarn::vendry_api {

namespace {

// Empty pieces are kept, and an empty input gives one empty piece, so the result always has at
// least one element.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int v) { return (v > 0) - (v < 0); }

// Numeric identifiers compare by value, below every non-numeric one; the rest byte-wise.
int compareIdentifiers(std::string_view a, std::string_view b) {
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // With leading zeros gone, the longer number is the larger, and equal lengths compare
    // correctly as text. No integer conversion takes place, so a long run of digits cannot
    // overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
  }
  if (na) return -1;
  if (nb) return 1;
  return sign(a.compare(b));
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  auto parts = [](std::string_view v) {
    // Build metadata is cut before the dash is looked for, so the dash in "1.2.0+build-7" does not
    // start a pre-release.
    v = v.substr(0, v.find('+'));
    auto dash = v.find('-');
    std::string_view base = v.substr(0, dash);
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    return std::pair{base, pre};
  };
  auto [baseA, preA] = parts(a);
  auto [baseB, preB] = parts(b);
  bool hasPreA = a.substr(0, a.find('+')).find('-') != std::string_view::npos;
  bool hasPreB = b.substr(0, b.find('+')).find('-') != std::string_view::npos;

  auto segA = split(baseA, '.'), segB = split(baseB, '.');
  size_t n = std::max(segA.size(), segB.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing base segment counts as "0", which makes "1.0" equal to "1.0.0".
    std::string_view x = i < segA.size() ? segA[i] : "0";
    std::string_view y = i < segB.size() ? segB[i] : "0";
    if (int c = compareIdentifiers(x, y)) return c;
  }
  if (hasPreA != hasPreB) return hasPreA ? -1 : 1;
  if (!hasPreA) return 0;
  auto pa = split(preA, '.'), pb = split(preB, '.');
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = compareIdentifiers(pa[i], pb[i])) return c;
  }
  // When all shared pieces match, the one with more pieces is higher: rc.1 is below rc.1.1.
  if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  return 0;
}

std::string LatestVersion(const std::vector<std::string>& versions) {
  const std::string* best = nullptr;
  for (const auto& v : versions) {
    // The strict comparison keeps the earlier of two equal versions, in the spelling the list gave
    // it.
    if (!best || CompareVersions(v, *best) > 0) best = &v;
  }
  return best ? *best : std::string();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// digits, then any number of ("." or "_", digits), then optionally ("-" or "+", one or more
// of letters, digits, "." and "-").
bool plainVersion(std::string_view s) {
  size_t i = 0;
  // Advances the shared index past digits and reports whether there were any, which is how "1..2"
  // fails at its second dot.
  auto run = [&] {
    size_t b = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > b;
  };
  if (!run()) return false;
  while (i < s.size() && (s[i] == '.' || s[i] == '_')) {
    ++i;
    if (!run()) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != '-' && s[i] != '+') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string VersionFromURL(std::string_view text) {
  static constexpr std::string_view marker = "/versions/";
  // The last marker wins, so an earlier "/versions/" in the path is ignored. Without a marker, a
  // slash or colon shows that the text is not a bare version.
  if (auto at = text.rfind(marker); at != std::string_view::npos) {
    text.remove_prefix(at + marker.size());
  } else if (text.find_first_of("/:") != std::string_view::npos) {
    return "";
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (!plainVersion(text)) return "";
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', '.');
  return out;
}

}  // namespace zarn::vendry_api
