// The explorer's view: the frame and every screen, drawn from the model alone.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli/explore/explore.h"
#include "cli/progname/progname.h"
#include "platform/tui/highlight.h"
#include "platform/tui/width.h"

namespace zarn::cli::explore {

using platform::tui::PadRight;
using platform::tui::SplitLines;
using platform::tui::Truncate;

namespace {

// Display width of every logo row below. frame subtracts it from the inner width to size the top
// bar, so wider art needs a new value here or its right edge is cut off.
constexpr int kLogoWidth = 19;
const char* const kLogo[4] = {
    "zzzz  aa  rrr  n  n",
    "  z  a  a r  r nn n",
    " z   aaaa rrr  n nn",
    "zzzz a  a r  r n  n",
};

// Takes a string rather than a char because the box-drawing pieces are several bytes long in
// UTF-8. A zero or negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which bytes above 0x7f can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// fit cuts or fills one line to exactly w cells.
std::string fit(std::string_view line, int w) {
  // Padding is applied to a cut line too, so the result still fills w if the cut comes out short,
  // as it can before a double-width character.
  return PadRight(platform::tui::StringWidth(line) > w ? Truncate(line, w) : std::string(line), w);
}

using hintList = std::vector<platform::tui::HelpText>;

}  // namespace

std::string model::hints(const hintList& h) const {
  return platform::tui::HelpLine(h, {st.HelpKey, st.HelpDesc, st.Footer, "   "});
}

// Asks the current kind which capabilities it implements and offers one key for each. With none it
// returns a plain empty string, which viewBody tests to leave out the separator as well.
std::string model::actionHints() const {
  std::string out;
  hintList h;
  const Kind* k = cur.get();
  if (As<Editable>(k)) h.push_back({"e", "edit"});
  if (As<Creatable>(k) || As<NamedCreatable>(k)) h.push_back({"n", "new"});
  if (As<Deletable>(k)) h.push_back({"d", "delete"});
  if (As<Downloadable>(k)) h.push_back({"D", "download"});
  return h.empty() ? "" : hints(h);
}

// Both prefixes take two columns, so the text stays put when the cursor moves onto or off a line.
std::string model::menuLine(const std::string& text, bool on) const {
  return on ? st.ListCursor.Inline("▶ " + text) : st.ListItem.Inline("  " + text);
}

// Stacks four top bar rows, a rule, the body, a message row and a hint row inside a border. The
// body is cut or filled to a fixed height, which keeps the last two rows at the bottom on every
// screen.
std::string model::frame(const std::string& title, const std::string& body, const std::string& hintLine) const {
  std::string message;
  // One row serves three sources, so a list error hides a detail error, and either hides the
  // status text.
  if (!listErr.empty()) {
    message = st.Error.Inline("✗ " + listErr);
  } else if (!detailErr.empty()) {
    message = st.Error.Inline("✗ " + detailErr);
  } else if (!status.empty()) {
    message = st.Status.Inline("✓ " + status);
  }
  std::string titleLine = st.Title.Inline(title);
  // Without a known window size there is nothing to fit to, so the pieces are stacked unboxed and
  // uncut.
  if (width <= 0 || height <= 0) return titleLine + "\n\n" + body + "\n" + message + "\n" + hintLine;

  int W = std::max(width - 2, 1), H = std::max(height - 2, 1);
  if (!profileName.empty()) titleLine += st.Crumb.Inline("  [" + profileName + "]");
  std::string server;
  if (!serverHost.empty()) server = st.ServerInfo.Inline(serverVersion.empty() ? serverHost : serverHost + "  " + serverVersion);
  const std::string bar[4] = {titleLine, "", "", server};
  // The bar gets what the logo leaves: a window 100 wide has W = 98 and a bar of 79. In a very
  // narrow window the bar keeps one cell and the border loop below cuts the logo.
  int barWidth = W - kLogoWidth;
  if (barWidth < 2) barWidth = 1;

  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(H));
  for (int i = 0; i < 4; i++) lines.push_back(fit(bar[i], barWidth) + st.Title.Inline(kLogo[i]));
  lines.push_back(st.Rule.Inline(repeat("─", W)));
  // H less four bar rows, the rule, the message and the hints. A height of 24 gives H = 22 and B =
  // 15, which is height - 9; table and listBody use that same figure, so a change to the rows here
  // must be made there too.
  int B = std::max(H - 3 - 1 - 3, 1);
  auto bodyLines = SplitLines(body);
  for (int i = 0; i < B; i++) lines.push_back(i < static_cast<int>(bodyLines.size()) ? bodyLines[i] : "");
  lines.push_back(message);
  lines.push_back(hintLine);

  std::string side = st.Rule.Inline("│");
  std::string out = st.Rule.Inline("╭" + repeat("─", W) + "╮");
  // Each row is forced to exactly W cells here, so a long message or hint line is cut instead of
  // pushing the right border out.
  for (const auto& l : lines) out += "\n" + side + fit(l, W) + side;
  out += "\n" + st.Rule.Inline("╰" + repeat("─", W) + "╯");
  // Happens below a height of 10, where the fixed rows and the single body row no longer fit. The
  // cut is made from the bottom, so the hints and lower border go first.
  if (static_cast<int>(lines.size()) + 2 > height) {  // never more lines than the window has
    auto all = SplitLines(out);
    all.resize(static_cast<size_t>(height));
    out.clear();
    for (size_t i = 0; i < all.size(); i++) out += (i ? "\n" : "") + all[i];
  }
  return out;
}

// Draws the header and the slice of rows around the cursor. The entries of shown are indexes into
// rows, while cursor is a position within shown.
std::string model::table(const std::vector<size_t>& shown) const {
  auto cols = cur ? cur->Columns() : std::vector<std::string>{"NAME"};
  // Widths span every shown row, not just the window: remembered with the filtered rows.
  bool memo = &shown == &memo_.idx;
  std::vector<size_t> widths = memo ? memo_.widths : std::vector<size_t>{};
  // The column count is the sole test of remembered widths, so code that changes the remembered
  // rows must also empty the widths, or the old ones are used again.
  if (widths.size() != cols.size()) {
    widths.assign(cols.size(), 0);
    for (size_t i = 0; i < cols.size(); i++) widths[i] = cols[i].size();
    for (size_t r : shown) {
      const auto& cells = rows[r].Cells;
      for (size_t i = 0; i < cells.size() && i < cols.size(); i++) widths[i] = std::max(widths[i], cells[i].size());
    }
    if (memo) memo_.widths = widths;
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); i++) {
      if (i) out += "  ";
      out += cells[i];
      // The min keeps the unsigned subtraction from wrapping when a cell is longer than its
      // column; such a cell gets no padding.
      if (i < widths.size()) out.append(widths[i] - std::min(widths[i], cells[i].size()), ' ');
    }
    return out;
  };
  std::string out = "  " + st.Header.Inline(line(cols));

  int n = static_cast<int>(shown.size());
  // Starts from the body height and takes off the header, the search line and the filter line when
  // shown. A height of 24 leaves 14 rows, or 12 with both extra lines.
  int V = std::max(height - 9, 1) - (searchActive ? 2 : 1);
  if (filtering || !filter.Value().empty()) V--;
  V = std::max(V, 1);
  int start = 0, end = n;
  if (n > V) {
    // Keeps the cursor near the middle except at the ends. With 100 rows and V = 14, cursor 50
    // starts at 43, cursor 3 at 0 and cursor 98 at 86. The test n > V keeps the upper bound of the
    // clamp positive.
    start = std::clamp(cursor - V / 2, 0, n - V);
    end = start + V;
  }
  for (int i = start; i < end; i++) {
    const auto& cells = rows[shown[i]].Cells;
    out += "\n" + (i == cursor ? st.ListCursor.Inline("▶ " + line(cells)) : st.ListItem.Inline("  " + line(cells)));
  }
  return out;
}

std::string model::listContent() const {
  // Held by reference because table compares its address with memo_.idx; a copy would not match,
  // and the widths would be measured on every draw.
  const auto& shown = filteredRows();
  std::vector<std::string> parts;
  if (searchActive) {
    parts.push_back(st.Status.Inline(fmt::format("🔍 {}: {}  ({})", searchIndex, searchQuery, shown.size())));
  }
  if (filtering || !filter.Value().empty()) parts.push_back(filter.View());
  if (loading) {
    parts.push_back(st.Body.Inline("Loading…"));
  } else if (!shown.empty() || !listErr.empty()) {
    // Also reached with no rows when the list failed: the header is drawn and frame shows the
    // error, since "found none" would be a false answer.
    parts.push_back(table(shown));
  } else {
    parts.push_back(st.Body.Inline("No " + lower(breadcrumb()) + " found."));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "\n" : "") + parts[i];
  return out;
}

// Shows the selected row's cached summary, as aligned fields or, without fields, as JSON. A row
// missing from the cache counts as still loading, and an error wins over a cached value.
std::string model::summaryContent() const {
  const Row* sel = selectedRow();
  if (!sel) return loading ? "" : st.Body.Inline("Nothing selected.");
  auto it = summaryCache.find(sel->Name);
  std::string title = it != summaryCache.end() && !it->second.Title.empty() ? it->second.Title : sel->Name;
  std::string out = st.Title.Inline(title) + "\n\n";
  if (!summaryErr.empty()) return out + st.Error.Inline("✗ " + summaryErr);
  if (it == summaryCache.end()) return out + st.Body.Inline("Loading…");
  const auto& v = it->second;
  if (v.Fields.empty()) return out + (colorJSON ? platform::tui::HighlightJSON(v.JSON) : v.JSON);
  size_t labelWidth = 0;
  for (const auto& f : v.Fields) labelWidth = std::max(labelWidth, static_cast<size_t>(platform::tui::StringWidth(f.Label)));
  for (size_t i = 0; i < v.Fields.size(); i++) {
    const auto& f = v.Fields[i];
    if (i) out += "\n";
    out += st.Header.Inline(PadRight(f.Label, static_cast<int>(labelWidth))) + "  " + st.Body.Inline(f.Value);
  }
  return out;
}

// Puts the list and the summary side by side when there is room. Both are split into lines and
// joined row by row, so each left line must be fitted to lw for the rule to run straight.
std::string model::listBody() const {
  int W = std::max(width - 2, 1);
  if (W < 72) return listContent();
  // The rule takes one cell and the space after it one more, taken from rw below. For W = 98: 32 +
  // 1 + 1 + 64 = 98.
  int lw = W / 3, rw = W - (W / 3 + 1);
  int h = std::max(height - 9, 1);
  auto left = SplitLines(listContent());
  auto right = SplitLines(summaryContent());
  std::string rule = st.Rule.Inline("│");
  std::string out;
  for (int i = 0; i < h; i++) {
    if (i) out += "\n";
    std::string l = i < static_cast<int>(left.size()) ? left[i] : "";
    std::string r = i < static_cast<int>(right.size()) ? right[i] : "";
    out += fit(l, lw) + rule + " " + fit(r, std::max(rw - 1, 0));
  }
  return out;
}

// Returns the body and fills title and hintLine through its reference parameters; each case has to
// set both.
std::string model::viewBody(std::string& title, std::string& hintLine) const {
  std::string prog = progname::Get() + " explore";
  const Kind* k = cur.get();
  switch (scr) {
    case screenProfiles: {
      title = prog;
      std::string body = st.Header.Inline("Select a profile") + "\n";
      for (size_t i = 0; i < profileNames.size(); i++) {
        body += "\n" + menuLine(profileNames[i], static_cast<int>(i) == profileCursor);
      }
      hintLine = hints({{"↑/↓", "move"}, {"↵", "select"}, {"q", "quit"}});
      return body;
    }
    case screenKinds: {
      title = prog;
      std::string body = st.Header.Inline("Object types") + "\n";
      for (size_t i = 0; i < kinds.size(); i++) body += "\n" + menuLine(kinds[i]->Title(), static_cast<int>(i) == kindCursor);
      hintList h{{"↑/↓", "move"}, {"↵", "open"}};
      // The range check comes first so that an empty kinds list is not indexed.
      if (kindCursor >= 0 && kindCursor < static_cast<int>(kinds.size()) && !searchIndexOf(kinds[kindCursor].get()).empty()) {
        h.push_back({"s", "search"});
      }
      if (profileNames.size() > 1) h.push_back({"esc", "profiles"});
      h.push_back({"q", "quit"});
      hintLine = hints(h);
      return body;
    }
    case screenDetail: {
      title = breadcrumb() + " › " + detailName;
      std::string actions = actionHints();
      hintLine = hints({{"↑/↓", "scroll"}}) + (actions.empty() ? "" : st.Footer.Inline("   ") + actions) +
                 st.Footer.Inline("   ") + hints({{"esc", "back"}, {"q", "quit"}});
      return detailErr.empty() ? detail.View() : st.Error.Inline("✗ " + detailErr);
    }
    case screenConfirm:
      title = breadcrumb();
      hintLine = hints({{"y", "yes"}, {"n", "no"}});
      return "\n" + st.Warn.Inline(confirmPrompt);
    case screenName:
      title = breadcrumb();
      hintLine = hints({{"↵", "confirm"}, {"esc", "cancel"}});
      return "\n" + st.Header.Inline(namePrompt) + "\n\n" + nameInput.View();
    case screenResult:
      title = resultTitle;
      hintLine = hints({{"any key", "dismiss"}});
      return "\n" + st.Body.Inline(resultBody);
    case screenSearch:
      title = breadcrumb();
      hintLine = hints({{"↵", "search"}, {"tab", "change index"}, {"esc", "cancel"}});
      return "\n" + st.Header.Inline("Search " + (searchKind ? searchKind->Title() : "")) + "\n\n" + searchInput.View();
    case screenSearchIndex: {
      title = breadcrumb();
      std::string body = st.Header.Inline("Search which type?") + "\n";
      for (size_t i = 0; i < searchKinds.size(); i++) {
        body += "\n" + menuLine(searchKinds[i]->Title(), static_cast<int>(i) == searchKindCur);
      }
      hintLine = hints({{"↑/↓", "move"}, {"↵", "select"}, {"esc", "back"}});
      return body;
    }
    // The list screen. The editor screen lands here as well when no editor exists, because View
    // then does not return early.
    default: {
      title = breadcrumb();
      hintList h{{"↵", As<DrillDown>(k) ? "open" : "view"}, {"/", "filter"}};
      if (!searchIndexOf(k).empty()) h.push_back({"s", "search"});
      h.push_back({":", "kinds"});
      std::string actions = actionHints();
      hintList tail{{"esc", searchActive ? "clear search" : "back"}, {"q", "quit"}};
      hintLine = hints(h) + (actions.empty() ? "" : st.Footer.Inline("   ") + actions) + st.Footer.Inline("   ") +
                 hints(tail);
      return listBody();
    }
  }
}

std::string model::View() const {
  // The editor's view is returned as it is, without the frame.
  if (scr == screenEditor && editor) return editor->View();
  std::string title, hintLine;
  std::string body = viewBody(title, hintLine);
  return frame(title, body, hintLine);
}

}  // namespace zarn::cli::explore
