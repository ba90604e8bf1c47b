// Text rules of the browser's screens: widths are display cells.
#include <fmt/format.h>

#include "cli/vendry/explore/explore.h"
#include "cli/vendry/vendry.h"
#include "platform/errors/text.h"
#include "platform/tui/width.h"

namespace zarn::cli::vendry::explore {

using platform::tui::StringWidth;

// The result is a single line: newlines and tabs that come through the escaping turn into spaces,
// so site text does not upset a screen's row count.
std::string clean(std::string_view s) {
  // Escaped the way the commands print site text; the screens lay out their own lines.
  std::string out = platform::errors::EscapeControls(s);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

// Only adds spaces: text already w cells or wider comes back uncut, so a caller that needs an
// exact width has to truncate first.
std::string padRight(std::string_view text, int w) {
  int have = StringWidth(text);
  std::string out(text);
  if (have < w) out.append(static_cast<size_t>(w - have), ' ');
  return out;
}

// Cuts between graphemes and keeps one cell for the ellipsis. With w = 4, "abcdef" gives "abc…",
// while a run of two-cell characters gives one of them plus the ellipsis, 3 cells, because a
// second would need 5. Columns therefore pad the result.
std::string truncate(std::string_view text, int w) {
  if (w <= 0) return "";
  if (StringWidth(text) <= w) return std::string(text);
  if (w < 2) return "…";
  std::u32string runes = platform::tui::ToRunes(text);
  size_t end = 0;
  int used = 0;
  while (end < runes.size()) {
    size_t next = platform::tui::NextGrapheme(runes, end);
    int cw = platform::tui::GraphemeWidth(std::u32string_view(runes).substr(end, next - end));
    if (used + cw + 1 > w) break;
    used += cw;
    end = next;
  }
  return platform::tui::FromRunes(std::u32string_view(runes).substr(0, end)) + "…";
}

// Whitespace only separates words, so runs collapse and blank lines vanish. With w = 5, "aa bb cc"
// becomes "aa bb" and "cc", since 5 + 1 + 2 passes 5. A word wider than w is not split and sits
// alone on its line.
std::string wrap(std::string_view text, int w) {
  if (w < 1) return std::string(text);
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string out, line;
  int lineWidth = 0;
  for (const auto& wd : words) {
    int ww = StringWidth(wd);
    if (!line.empty() && lineWidth + 1 + ww > w) {
      out += (out.empty() ? "" : "\n") + line;
      line.clear();
      lineWidth = 0;
    }
    if (!line.empty()) {
      line += " ";
      lineWidth++;
    }
    line += wd;
    lineWidth += ww;
  }
  if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// Gives h lines whatever the input holds: blank ones where the text runs out, and extra ones
// dropped. Wide lines are not cut.
std::string padBlock(std::string_view text, int w, int h) {
  std::vector<std::string> lines = platform::tui::SplitLines(text);
  if (text.empty()) lines.clear();
  std::string out;
  for (int i = 0; i < h; i++) {
    if (i) out += "\n";
    out += padRight(i < static_cast<int>(lines.size()) ? lines[i] : "", w);
  }
  return out;
}

std::string formatDownloads(int64_t n) { return n == 0 ? "0" : FormatCount(n); }

std::string formatRelativeTime(const vendry_api::Timestamp& t, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (t.IsZero()) return "—";
  auto d = now - t.Time();
  // A time later than now makes d negative and also lands here.
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return fmt::format("{} min ago", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{} hr ago", duration_cast<hours>(d).count());
  auto h = duration_cast<hours>(d).count();
  // The units divide whole hours: 24 to 47 hours is yesterday, 14 days is 336 / 168 = 2 weeks, and
  // 60 days is 1440 / 720 = 2 months of 30 days.
  if (d < days(14)) return h / 24 == 1 ? "yesterday" : fmt::format("{} days ago", h / 24);
  if (d < days(60)) return fmt::format("{} weeks ago", h / 168);
  if (d < days(365)) return fmt::format("{} months ago", h / 720);
  return t.Date();
}

}  // namespace zarn::cli::vendry::explore
