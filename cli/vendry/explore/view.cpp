// The browser's view: the list screen with its preview pane, and the detail screen, drawn
// from the model alone. Everything the site sent is cleaned before it is drawn.
#include <fmt/format.h>

#include <algorithm>

#include "cli/progname/progname.h"
#include "cli/vendry/explore/explore.h"
#include "platform/tui/width.h"
#include "zarn-vendry-api/version.h"

namespace zarn::cli::vendry::explore {

using platform::tui::JoinHorizontal;
using platform::tui::SplitLines;
using platform::tui::StringWidth;

namespace {

using hintList = std::vector<platform::tui::HelpText>;

// One less than the number of lines; the height sums in browseView and detailView allow for the
// difference.
int newlines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// fitBlock cuts every line of a styled block to w cells and fills it to w, h lines in all.
std::string fitBlock(const std::string& block, int w, int h) {
  std::vector<std::string> lines = block.empty() ? std::vector<std::string>{} : SplitLines(block);
  std::string out;
  for (int i = 0; i < h; i++) {
    std::string l = i < static_cast<int>(lines.size()) ? lines[i] : "";
    // The lines arrive already styled, while truncate in text.cpp works on plain text, so the
    // toolkit's Truncate makes the cut.
    if (StringWidth(l) > w) l = platform::tui::Truncate(l, w);
    out += (i ? "\n" : "") + padRight(l, w);
  }
  return out;
}

// Unlike fitBlock this does not fill the line up to w; it only keeps a header, status or footer
// line from running past the screen width.
std::string cutLine(const std::string& line, int w) {
  return StringWidth(line) > w ? platform::tui::Truncate(line, w) : line;
}

std::string orDash(const std::string& s) { return s.empty() ? "—" : clean(s); }

}  // namespace

std::string model::hints(const hintList& h) const {
  return platform::tui::HelpLine(h, {st.HelpKey, st.HelpDesc, st.Footer, "  "});
}

// The label is padded before it is styled, so pad counts the label's own cells and values line up
// when rows share the same pad.
std::string model::field(const std::string& label, const std::string& value, int pad) const {
  return st.PreviewKey.Inline(padRight(label, pad)) + st.PreviewBody.Inline(orDash(value));
}

std::string model::View() const { return view == viewDetail ? detailView() : browseView(); }

// ---- list screen ----

std::string model::sortBar() const {
  // The loop compares each chip's position with browse.sort, so this order has to match the sort
  // values.
  static const std::pair<const char*, const char*> chips[] = {{"d", "Downloads"}, {"u", "Updated"}, {"a", "Alphabetical"}};
  std::string out = st.Subtitle.Inline("Sort:");
  for (int i = 0; i < 3; i++) {
    std::string chip = fmt::format("[{}] {}", chips[i].first, chips[i].second);
    out += "  ";
    // While searching, the chips are all dimmed and none carries the star, whatever sort is still
    // set.
    if (browse.mode == modeSearch) {
      out += st.SortDim.Inline(chip);
    } else if (browse.sort == i) {
      out += st.SortActive.Inline(chip + "*");
    } else {
      out += st.SortBar.Inline(chip);
    }
  }
  return out;
}

std::string model::header(int W) const {
  std::string shownSite = site.empty() ? vendry_api::DefaultBaseURL : site;
  std::string a = st.Title.Inline(progname::Get() + " vendry explore") + st.Subtitle.Inline(" · " + clean(shownSite));
  std::string bar = sortBar();
  std::string results = browse.total > 0 ? st.Status.Inline(fmt::format("{} results", browse.total)) : "";
  // Spaces push the result count to the right edge. At W = 80 the bar takes 52 cells with a sort
  // starred and "120 results" takes 11, leaving 17. On a narrow screen the sum can go negative, so
  // at least one space is used and cutLine trims the line later.
  std::string b = bar + std::string(static_cast<size_t>(std::max(W - StringWidth(bar) - StringWidth(results), 1)), ' ') +
                  results;
  std::string c = st.SearchLabel.Inline("/ ");
  // The live input is drawn only while it has focus; afterwards the query in force is shown, or
  // the key hint if there is none.
  if (browse.searchFocused) {
    c += browse.searchInput.View();
  } else if (!browse.query.empty()) {
    c += st.SearchInput.Inline(clean(browse.query));
  } else {
    c += st.Subtitle.Inline("press / to search");
  }
  return cutLine(a, W) + "\n" + cutLine(b, W) + "\n" + cutLine(c, W);
}

std::string model::row(const vendry_api::CookbookSummary& item, bool current, int L) const {
  const Style& look = current ? st.ListCursor : st.ListItem;
  std::string out = look.Inline(current ? "> " : "  ");
  int R = L - 2;
  // R is what the two-cell cursor mark leaves, and the name gets about three fifths of it. With L
  // = 32, R is 30 and N is 87 / 5 = 17, so the maintainer gets 30 - 17 - 2 = 11 cells. Mark, name,
  // space and maintainer make 31, one short of L.
  int N = (3 * R - 3) / 5;
  std::string name = clean(item.CookbookName);
  if (R > 8 && R - N - 2 > 3) {
    out += look.Inline(padRight(truncate(name, N), N)) + " " +
           st.Maintainer.Inline(truncate(clean(item.CookbookMaintainer), R - N - 2));
  } else {
    out += look.Inline(truncate(name, R - 1));
  }
  return out;
}

std::string model::listPane(int L, int B) const {
  const browseState& b = browse;
  std::string out;
  // Loaded rows win over every message below, so an error that arrives while rows are on screen
  // does not blank the list; statusLine reports it instead.
  if (!b.items.empty()) {
    int n = static_cast<int>(b.items.size());
    // Keeps the cursor near the middle and stops the window at both ends. With 50 items and B =
    // 20, cursor 25 shows 15 to 34 and cursor 48 shows 30 to 49. If the items are fewer than B, n
    // - B is negative and the outer max brings first back to 0.
    int first = std::max(std::min(b.cursor - B / 2, n - B), 0);
    int last = std::min(first + B, n);
    for (int i = first; i < last; i++) out += (i > first ? "\n" : "") + row(b.items[static_cast<size_t>(i)], i == b.cursor, L);
    if (b.loadingMore) out += "\n" + st.Status.Inline("  loading…");
  } else if (b.loading) {
    out = st.Status.Inline("Loading cookbooks…");
  } else if (!b.lastErr.empty()) {
    out = st.Error.Inline("⚠ " + clean(b.lastErr));
  } else if (b.mode == modeSearch) {
    out = st.Status.Inline("No cookbooks match \"" + clean(b.query) + "\"");
  } else {
    out = st.Status.Inline("No cookbooks.");
  }
  return fitBlock(out, L, B);
}

std::string model::previewPane(int P, int B) const {
  const browseState& b = browse;
  std::string out;
  // The loading text needs an empty pane: a preview already held stays drawn while another load
  // runs. An error, however, hides a held preview.
  if (b.previewBusy && !b.preview) {
    out = st.Status.Inline("Loading preview…");
  } else if (!b.previewLastErr.empty()) {
    out = st.Error.Inline("⚠ " + clean(b.previewLastErr));
  } else if (b.preview) {
    const Cookbook& c = *b.preview;
    out = st.Title.Inline(clean(c.Name)) + "\n";
    out += "\n" + field("Maintainer", c.Maintainer, 11);
    out += "\n" + field("Category", c.Category, 11);
    out += "\n" + field("Latest", vendry_api::VersionFromURL(c.LatestVersion), 11);
    out += "\n" + field("Updated", formatRelativeTime(c.UpdatedAt, now()), 11);
    out += "\n" + field("Downloads", formatDownloads(c.Metrics.Downloads.Total), 11);
    if (c.Deprecated) out += "\n" + st.Deprecated.Inline("DEPRECATED");
    if (!c.Description.empty()) {
      out += "\n";
      // Cleaning first turns the description's own line breaks into spaces, so wrap alone decides
      // the lines. Of the two cells taken off P, one goes to the indent added below and one stays
      // free at the right.
      for (const auto& l : SplitLines(wrap(clean(c.Description), P - 2))) out += "\n" + st.PreviewBody.Inline(l);
    }
  } else if (!b.items.empty()) {
    out = st.Subtitle.Inline("Select a cookbook to preview it.");
  }
  // One blank column after the divider.
  std::string indented;
  // An empty pane skips the split altogether, and fitBlock then supplies blank lines for its full
  // height.
  for (const auto& l : out.empty() ? std::vector<std::string>{} : SplitLines(out)) {
    indented += (indented.empty() ? " " : "\n ") + l;
  }
  return fitBlock(indented, P, B);
}

std::string model::statusLine() const {
  const browseState& b = browse;
  // Only one message fits, so the order is a priority: a question waiting for an answer comes
  // first, then a running install, its error or success, a failed browser open, and last a list
  // error. That last one needs rows on screen, since listPane shows it when the list is empty.
  if (b.confirmInstall) return st.Status.Inline("Install " + clean(b.installName) + " onto the server? (y/n)");
  if (b.installing) return st.Status.Inline("Installing " + clean(b.installName) + "…");
  if (!b.installErr.empty()) return st.Error.Inline("⚠ " + clean(b.installErr));
  if (!b.installMsg.empty()) return st.Status.Inline("✓ " + clean(b.installMsg));
  if (!openErr.empty()) return st.Error.Inline("⚠ " + clean(openErr));
  if (!b.items.empty() && !b.lastErr.empty()) return st.Error.Inline("⚠ " + clean(b.lastErr));
  return "";
}

std::string model::browseView() const {
  // A width or height that is not positive falls back on 80 by 24.
  int W = width > 0 ? width : 80, H = height > 0 ? height : 24;
  std::string head = header(W);
  std::string status = statusLine();
  std::string footer = st.Footer.Inline(hints({{"↑/k", "move up"},
                                               {"/", "search"},
                                               {"↵", "open"},
                                               {"d/u/a", "sort"},
                                               {"esc", "back"},
                                               {"o", "open in browser"},
                                               {"i", "install to server"},
                                               {"q", "quit"}}));
  footer = cutLine(footer, W);
  // The status is cut on its own because the footer was cut already. Its extra newline is counted
  // below and takes one row from the panes.
  if (!status.empty()) footer = cutLine(status, W) + "\n" + footer;
  // At H = 24 without a status line, B is 24 - 2 - 0 - 2 = 20: three header lines, 20 body rows
  // and one footer line fill the screen. With a status line B is 19. On very short screens B stays
  // at 3 and the view is taller than H.
  int B = std::max(H - newlines(head) - newlines(footer) - 2, 3);
  // The list takes two fifths of the width, but at least 24 cells. At W = 80 that is 32, and the
  // preview gets 80 - 32 - 3 = 45.
  int L = std::max(2 * W / 5, 24);
  if (W - 30 < L) L = std::max(W - 30, 24);
  int P = std::max(W - L - 3, 10);
  std::string divider;
  // Exactly B rows, the same height that fitBlock gives both panes, so the three blocks join
  // evenly.
  for (int i = 0; i < B; i++) divider += (i ? "\n" : "") + st.Divider.Inline("│");
  std::string body = JoinHorizontal(platform::tui::Top, {listPane(L, B), divider, previewPane(P, B)});
  return head + "\n" + body + "\n" + footer;
}

// ---- detail screen ----

std::string model::twoColumns(const std::string& k1, const std::string& v1, const std::string& k2,
                              const std::string& v2, int D) const {
  // Side by side needs D of at least 48. With D = 78, half is 39: the first value is cut to 26
  // cells and padded to 27, which keeps a blank before the second label at cell 39, and the second
  // value gets the remaining 27. Below that width the two fields are stacked.
  int half = D / 2;
  if (half > 23) {
    return st.PreviewKey.Inline(padRight(k1, 12)) +
           st.PreviewBody.Inline(padRight(truncate(orDash(v1), half - 13), half - 12)) +
           st.PreviewKey.Inline(padRight(k2, 12)) + st.PreviewBody.Inline(truncate(orDash(v2), D - half - 12));
  }
  return field(k1, v1, 12) + "\n" + field(k2, v2, 12);
}

std::string model::detailContent() const {
  if (!detail.cookbook) return "";
  const Cookbook& c = *detail.cookbook;
  // Two cells narrower than the screen, but no less than 20; with no known width it is 78.
  int D = std::max(width > 0 ? width - 2 : 78, 20);
  std::string out = field("Maintainer", c.Maintainer, 12);
  out += "\n" + twoColumns("Category", c.Category, "Latest", vendry_api::VersionFromURL(c.LatestVersion), D);
  out += "\n" + twoColumns("Downloads", formatDownloads(c.Metrics.Downloads.Total), "Updated",
                           formatRelativeTime(c.UpdatedAt, now()), D);
  out += "\n" + twoColumns("Source", c.SourceURL, "Followers", std::to_string(c.Metrics.Followers), D);
  if (c.Deprecated) out += "\n" + st.Deprecated.Inline("DEPRECATED");
  if (!c.Description.empty()) {
    out += "\n\n" + st.Title.Inline("Description") + "\n" + st.Divider.Inline("───────────");
    for (const auto& l : SplitLines(wrap(clean(c.Description), D))) out += "\n" + st.PreviewBody.Inline(l);
  }
  if (!c.Versions.empty()) {
    out += "\n\n" + st.Title.Inline(fmt::format("Versions ({})", c.Versions.size())) + "\n" +
           st.Divider.Inline("─────────────");
    // Six cells share a row. At D = 78 each is 13 wide, and 10 is the floor.
    int cell = std::max(D / 6, 10);
    std::string line;
    for (size_t i = 0; i < c.Versions.size(); i++) {
      std::string v = vendry_api::VersionFromURL(c.Versions[i]);
      // When no version can be read from the entry, its cleaned text stands in, and it is also the
      // key for the download count.
      if (v.empty()) v = clean(c.Versions[i]);
      auto dl = c.Metrics.Downloads.Versions.find(v);
      std::string text = dl != c.Metrics.Downloads.Versions.end() && dl->second > 0
                             ? fmt::format("• {} ({})", v, formatDownloads(dl->second))
                             : "• " + v;
      line += st.PreviewBody.Inline(padRight(truncate(text, cell), cell));
      // A row is flushed after its sixth cell and after the last version, so eight versions give a
      // row of six and a row of two.
      if (i % 6 == 5 || i + 1 == c.Versions.size()) {
        out += "\n" + line;
        line.clear();
      }
    }
  }
  return out;
}

std::string model::detailView() const {
  int W = width > 0 ? width : 80, H = height > 0 ? height : 24;
  // The title uses detail.name, not the record, so it can be drawn while the cookbook is still
  // loading.
  std::string title = st.Title.Inline(clean(detail.name));
  if (detail.cookbook && detail.cookbook->Deprecated) title += " " + st.Deprecated.Inline("[DEPRECATED]");
  std::string footer = st.Footer.Inline(hints({{"↑/k", "move up"}, {"esc", "back"}, {"o", "open in browser"}, {"q", "quit"}}));
  std::string body;
  if (detail.loading) {
    body = st.Status.Inline("Loading…");
  } else if (!detail.err.empty()) {
    body = st.Error.Inline("⚠ " + clean(detail.err));
  } else {
    body = detail.viewport.View();
  }
  // At H = 24, h is 21: title, blank line, 21 body rows and footer add up to 24.
  int h = std::max(H - newlines(title) - newlines(footer) - 3, 1);
  return cutLine(title, W) + "\n\n" + fitBlock(body, W, h) + "\n" + cutLine(footer, W);
}

}  // namespace zarn::cli::vendry::explore
