// The browser's update function: one handler per message, and per screen for keys.
#include <algorithm>

#include "cli/vendry/explore/explore.h"
#include "zarn-api/url.h"

namespace zarn::cli::vendry::explore {

using platform::tui::Batch;
using platform::tui::KeyMsg;
using platform::tui::Quit;
using platform::tui::Tick;

namespace {

constexpr int64_t kPageSize = 50;
// How long typing has to pause before a search is sent; each edit starts the wait again.
constexpr auto kSearchDebounce = std::chrono::milliseconds(250);
constexpr auto kPreviewDelay = std::chrono::milliseconds(150);

std::string errText(const Error& e) { return e.message(); }

}  // namespace

// Alphabetical order has no parameter value and yields an empty string.
std::string orderParam(sortOrder s) {
  switch (s) {
    case sortDownloads:
      return "most_downloaded";
    case sortUpdated:
      return "recently_updated";
    default:
      return "";
  }
}

// With color false no foreground is set and bold is off, so the same rendering code produces plain
// text.
styles newStyles(bool color) {
  auto fg = [color](int c) { return color ? Style().Foreground(c) : Style(); };
  styles s;
  s.Title = fg(213).Bold(color);
  s.Subtitle = fg(244);
  s.SortBar = fg(244);
  s.SortActive = fg(212).Bold(color);
  s.SortDim = fg(240);
  s.SearchLabel = fg(214).Bold(color);
  s.SearchInput = fg(231);
  s.ListItem = fg(252);
  s.ListCursor = fg(212).Bold(color);
  s.Maintainer = fg(244);
  s.PreviewKey = fg(244);
  s.PreviewBody = fg(252);
  s.Footer = fg(244);
  s.HelpKey = fg(214).Bold(color);
  s.HelpDesc = fg(244);
  s.Error = fg(196);
  s.Status = fg(244);
  s.Deprecated = fg(196).Bold(color);
  s.Divider = fg(238);
  return s;
}

// The browser starts out as loading, before Init has sent anything, so the first screen is not
// mistaken for an empty result. The openInBrowser and install hooks are left for the caller to
// set.
model::model(Context ctx_, ClientPtr client_, std::string site_, bool color)
    : ctx(std::move(ctx_)), client(std::move(client_)), site(std::move(site_)), st(newStyles(color)) {
  browse.searchInput.Prompt = "";
  browse.searchInput.Placeholder = "type to search…";
  browse.searchInput.CharLimit = 100;
  browse.searchInput.TextStyle = st.SearchInput;
  browse.loading = true;
  now = [] { return std::chrono::system_clock::now(); };
}

Cmd model::Init() { return load(0, false); }

// ---- loading ----

Cmd model::load(int64_t start, bool append) {
  // One counter numbers page loads, search timers and detail requests. It is incremented before
  // use, so 0 is free to mean "waiting for nothing".
  int id = ++reqID;
  if (append) {
    browse.moreID = id;
  } else {
    browse.listID = id;
    // A fresh list makes a further page still in flight useless, so its id is forgotten along with
    // the loading flag.
    browse.moreID = 0;
    browse.loadingMore = false;
  }
  listMode mode = browse.mode;
  sortOrder sort = browse.sort;
  std::string query = browse.query;
  // The command runs later, when the browser may have moved on, so it works on values copied now.
  // Mode, sort and query travel back in the message for applyPage to compare.
  return Cmd([ctx = ctx, c = client, id, mode, sort, query, start, append]() -> Msg {
    Result<Page> page = mode == modeSearch ? c->Search(ctx, query, start, kPageSize)
                                           : c->List(ctx, start, kPageSize, orderParam(sort), "");
    cookbooksLoadedMsg m{id, mode, sort, query, append, {}, {}};
    if (page) {
      m.page = std::move(*page);
    } else {
      m.err = page.error();
    }
    return m;
  });
}

Cmd model::applyPage(const cookbooksLoadedMsg& m) {
  browseState& b = browse;
  if (m.append) {
    // A page asked for before the list was re-sorted or searched belongs to another list.
    if (m.reqID != b.moreID) return {};
  } else {
    // The id alone is not enough. Typing changes mode and query at once, but listID changes only
    // when the search timer fires. If "cb-1" is in flight when "q" is typed, its answer still has
    // the current listID and is rejected by the query.
    if (m.reqID != b.listID || m.mode != b.mode || m.sort != b.sort) return {};
    if (b.mode == modeSearch && m.query != b.query) return {};
  }
  // Rows, start and hasMore survive an error, so after a failed further page the next cursor move
  // near the end asks for the same offset again.
  if (m.err) {
    b.loading = false;
    b.loadingMore = false;
    b.moreID = 0;
    b.lastErr = errText(m.err);
    return {};
  }
  b.lastErr.clear();
  if (m.append) {
    b.items.insert(b.items.end(), m.page.Items.begin(), m.page.Items.end());
  } else {
    b.items = m.page.Items;
    b.cursor = 0;
    clearPreview();
  }
  // start + pageItems is the offset of the next page: after a page at 50 with 50 rows, loadMore
  // asks for 100.
  b.start = m.page.Start;
  b.pageItems = static_cast<int64_t>(m.page.Items.size());
  b.total = m.page.Total;
  // An empty page ends the list even if the total promises more, which prevents asking for the
  // same offset endlessly.
  b.hasMore = !m.page.Items.empty() && m.page.Start + b.pageItems < m.page.Total;
  b.loading = false;
  b.loadingMore = false;
  b.moreID = 0;
  // Appended rows do not move the cursor, so the current preview stays valid.
  if (!m.append) return schedulePreview();
  return {};
}

Cmd model::loadMore() {
  browseState& b = browse;
  // With 50 rows the threshold is row 40. The size is cast to int first because a list shorter
  // than ten makes the difference negative, which an unsigned type would turn into a huge number.
  if (!b.hasMore || b.loadingMore || b.cursor < static_cast<int>(b.items.size()) - 10) return {};
  b.loadingMore = true;
  return load(b.start + b.pageItems, true);
}

Cmd model::moveCursor(int delta) {
  int n = static_cast<int>(browse.items.size());
  // Besides having nothing to select, an empty list would give std::clamp an upper bound of -1,
  // below its lower bound.
  if (n == 0) return {};
  int next = std::clamp(browse.cursor + delta, 0, n - 1);
  // A key that cannot move the cursor, such as down on the last row, neither restarts the preview
  // timer nor asks for a page.
  if (next == browse.cursor) return {};
  browse.cursor = next;
  return Batch(schedulePreview(), loadMore());
}

// Clearing hasMore keeps loadMore quiet while the list is empty. The preview is left to
// clearPreview.
void model::emptyItems() {
  browse.items.clear();
  browse.cursor = 0;
  browse.hasMore = false;
  browse.total = 0;
}

// ---- preview ----

void model::clearPreview() {
  browse.preview.reset();
  browse.previewName.clear();
  browse.previewBusy = false;
  ++browse.previewID;  // a fetch in flight is for a row no longer shown
}

// Runs after each cursor move and each fresh page. A cached cookbook is shown immediately;
// otherwise a timer starts, and the new previewID invalidates earlier timers and fetches, so
// passing over three rows leaves just the last timer effective.
Cmd model::schedulePreview() {
  browseState& b = browse;
  if (b.items.empty()) {
    b.preview.reset();
    b.previewName.clear();
    return {};
  }
  const std::string& name = b.items[static_cast<size_t>(b.cursor)].CookbookName;
  if (auto it = b.previewCache.find(name); it != b.previewCache.end()) {
    b.preview = it->second;
    b.previewName = name;
    b.previewLastErr.clear();
    b.previewBusy = false;
    // Also needed on a cache hit, or the answer for the row just left would replace this preview.
    ++b.previewID;
    return {};
  }
  int id = ++b.previewID;
  // Capturing name copies the string, so the timer does not depend on the row still existing when
  // it fires.
  return Tick(kPreviewDelay, [id, name](platform::tui::Clock::time_point) { return Msg(previewTickMsg{id, name}); });
}

Cmd model::applyCookbook(const cookbookDetailMsg& m) {
  if (m.target == targetPreview) {
    browseState& b = browse;
    // Previews are matched by id, since the cursor may have left the row; a detail answer further
    // down is matched by name, since it stays right for as long as that cookbook is the one
    // opened.
    if (m.reqID != b.previewID) return {};
    b.previewBusy = false;
    if (m.err) {
      b.previewLastErr = errText(m.err);
      b.preview.reset();
      b.previewName.clear();
      return {};
    }
    b.previewLastErr.clear();
    b.preview = m.cookbook;
    b.previewName = m.name;
    b.previewCache[m.name] = m.cookbook;
    return {};
  }
  if (m.name != detail.name) return {};
  detail.loading = false;
  if (m.err) {
    detail.err = errText(m.err);
    return {};
  }
  detail.err.clear();
  detail.cookbook = m.cookbook;
  // pageURL reads this cache too, so a cookbook's own link is found from the detail screen.
  browse.previewCache[m.name] = m.cookbook;
  rebuildDetail();
  detail.viewport.GotoTop();
  return {};
}

// ---- update ----

Cmd model::Update(const Msg& msg) {
  if (auto* k = msg.As<KeyMsg>()) return key(*k);
  if (auto* w = msg.As<platform::tui::WindowSizeMsg>()) {
    resize(w->width, w->height);
    return {};
  }
  if (auto* m = msg.As<cookbooksLoadedMsg>()) return applyPage(*m);
  if (auto* m = msg.As<cookbookDetailMsg>()) return applyCookbook(*m);
  if (auto* m = msg.As<debounceTickMsg>()) {
    // Each edit stores a new debounceID, so earlier timers still expire but end here.
    if (m->reqID != browse.debounceID) return {};
    return load(0, false);  // search mode: the query; an empty one was cleared already
  }
  if (auto* m = msg.As<previewTickMsg>()) {
    browseState& b = browse;
    if (m->reqID != b.previewID) return {};
    // The cookbook may have been cached since the timer started, for example by opening its detail
    // screen.
    if (auto it = b.previewCache.find(m->name); it != b.previewCache.end()) {
      b.preview = it->second;
      b.previewName = m->name;
      return {};
    }
    b.previewBusy = true;
    return Cmd([ctx = ctx, c = client, id = m->reqID, name = m->name]() -> Msg {
      auto cb = c->Get(ctx, name);
      if (!cb) return cookbookDetailMsg{id, name, {}, cb.error(), targetPreview};
      return cookbookDetailMsg{id, name, std::move(*cb), {}, targetPreview};
    });
  }
  // Handled before the choice of screen below, so the result is recorded even if the user has
  // opened a detail meanwhile.
  if (auto* m = msg.As<installDoneMsg>()) {
    browse.installing = false;
    if (m->err) {
      browse.installErr = errText(m->err);
      browse.installMsg.clear();
    } else {
      browse.installErr.clear();
      browse.installMsg = "Installed " + m->name + " onto the server.";
    }
    return {};
  }
  if (auto* m = msg.As<openDoneMsg>()) {
    openErr = m->err ? errText(m->err) : "";
    return {};
  }
  // Cursor blinks and the like go to the widget in use.
  if (view == viewDetail) return detail.viewport.Update(msg);
  if (browse.searchFocused) return browse.searchInput.Update(msg);
  return {};
}

void model::resize(int w, int h) {
  width = w;
  height = h;
  // The minimum of 1 keeps the sizes positive in a tiny window: a height of 3 would otherwise give
  // -1.
  detail.viewport.SetSize(w, std::max(h - 4, 1));
  detail.ready = true;
  browse.searchInput.SetWidth(std::max(w - 3, 1));
  // The detail text is laid out again for the new window size.
  if (detail.cookbook) rebuildDetail();
}

// The order decides who owns a key: the detail screen first, then the search input, where letters
// are text, then an open install question, and last the list.
Cmd model::key(const KeyMsg& k) {
  if (view == viewDetail) return detailKey(k);
  if (browse.searchFocused) return searchKey(k);
  if (browse.confirmInstall) return confirmKey(k);
  return listKey(k);
}

Cmd model::listKey(const KeyMsg& k) {
  browseState& b = browse;
  int n = static_cast<int>(b.items.size());
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Up.Matches(k)) return moveCursor(-1);
  if (keys.Down.Matches(k)) return moveCursor(1);
  if (keys.PageUp.Matches(k)) return moveCursor(-10);
  if (keys.PageDown.Matches(k)) return moveCursor(10);
  // Home and End move by the full row count and rely on moveCursor to clamp to the first or last
  // row.
  if (keys.Home.Matches(k)) return moveCursor(-n);
  if (keys.End.Matches(k)) return moveCursor(n);
  if (keys.Search.Matches(k)) {
    b.searchInput.SetValue(b.query);
    b.searchFocused = true;
    return b.searchInput.Focus();
  }
  if (keys.Esc.Matches(k)) {
    if (!b.query.empty() || b.mode == modeSearch) return clearSearch();
    return {};
  }
  if (keys.Enter.Matches(k)) return openDetail();
  if (keys.SortDown.Matches(k)) return sortBy(sortDownloads);
  if (keys.SortUpdate.Matches(k)) return sortBy(sortUpdated);
  if (keys.SortAlpha.Matches(k)) return sortBy(sortAlpha);
  if (keys.Open.Matches(k)) {
    // Acts on the cookbook in the preview pane, which may be missing while a fetch is pending.
    if (b.previewName.empty()) return {};
    return openPage(b.previewName);
  }
  if (keys.Install.Matches(k)) {
    if (b.installing || b.items.empty()) return {};
    b.confirmInstall = true;
    // The name is fixed when the question is asked, so the answer applies to the cookbook named on
    // screen even if a page arrives and moves the cursor in between.
    b.installName = b.items[static_cast<size_t>(b.cursor)].CookbookName;
    b.installMsg.clear();
    b.installErr.clear();
  }
  return {};
}

Cmd model::searchKey(const KeyMsg& k) {
  browseState& b = browse;
  std::string s = k.String();
  if (s == "ctrl+c") return Quit();
  if (s == "enter" || s == "esc") {
    b.searchInput.Blur();
    b.searchFocused = false;
    if (s == "esc" && b.searchInput.Value().empty() && b.mode == modeSearch) return clearSearch();
    // Leaving the input does not cancel the timer of the last edit, so a query typed just before
    // enter is still searched.
    b.query = b.searchInput.Value();
    return {};
  }
  std::string before = b.searchInput.Value();
  Cmd edit = b.searchInput.Update(Msg(k));
  std::string after = b.searchInput.Value();
  // Keys that only move within the text must not empty the list or restart the timer.
  if (after == before) return edit;
  b.query = after;
  if (after.empty()) return Batch(std::move(edit), clearSearch());
  int id = ++reqID;
  b.debounceID = id;
  // Switching the mode before the timer fires makes applyPage refuse a sorted list that is still
  // in flight.
  b.mode = modeSearch;
  b.loading = true;
  emptyItems();
  return Batch(std::move(edit), Tick(kSearchDebounce, [id, after](platform::tui::Clock::time_point) {
                 return Msg(debounceTickMsg{id, after});
               }));
}

// Returns to the sorted list without waiting for a timer. The mode and query have to be reset
// before load, which reads both.
Cmd model::clearSearch() {
  browseState& b = browse;
  b.query.clear();
  b.searchInput.Reset();
  b.mode = modeList;
  b.debounceID = 0;  // a search still waiting for its timer is off
  b.loading = true;
  emptyItems();
  clearPreview();
  return load(0, false);
}

// Sorting applies to the list, not to search results, and repeating the current order does not
// reload.
Cmd model::sortBy(sortOrder s) {
  if (browse.mode == modeSearch || browse.sort == s) return {};
  browse.sort = s;
  browse.loading = true;
  emptyItems();
  clearPreview();
  return load(0, false);
}

Cmd model::confirmKey(const KeyMsg& k) {
  browseState& b = browse;
  std::string s = k.String();
  // Cleared before the key is looked at, so any key closes the question and only y, Y and enter go
  // on to install.
  b.confirmInstall = false;
  if (s != "y" && s != "Y" && s != "enter") return {};
  if (!install) {
    b.installErr = "Installing isn't available here — launch explore with a configured profile.";
    return {};
  }
  b.installing = true;
  b.installMsg.clear();
  b.installErr.clear();
  return Cmd([ctx = ctx, fn = install, name = b.installName]() -> Msg {
    // The empty version asks for the latest.
    auto v = fn(ctx, name, "");
    if (!v) return installDoneMsg{name, "", v.error()};
    return installDoneMsg{name, *v, {}};
  });
}

// ---- detail ----

Cmd model::openDetail() {
  browseState& b = browse;
  if (b.items.empty()) return {};
  std::string name = b.items[static_cast<size_t>(b.cursor)].CookbookName;
  detail.name = name;
  // Drops the previous cookbook so that its content cannot appear under the new name while the
  // request runs.
  detail.cookbook.reset();
  detail.loading = false;
  detail.err.clear();
  view = viewDetail;
  if (auto it = b.previewCache.find(name); it != b.previewCache.end()) {
    detail.cookbook = it->second;
    rebuildDetail();
    detail.viewport.GotoTop();
    return {};
  }
  detail.loading = true;
  int id = ++reqID;
  return Cmd([ctx = ctx, c = client, id, name]() -> Msg {
    auto cb = c->Get(ctx, name);
    if (!cb) return cookbookDetailMsg{id, name, {}, cb.error(), targetDetail};
    return cookbookDetailMsg{id, name, std::move(*cb), {}, targetDetail};
  });
}

// Keys without a meaning of their own here go to the viewport for scrolling.
Cmd model::detailKey(const KeyMsg& k) {
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Esc.Matches(k) || keys.Enter.Matches(k)) {
    view = viewBrowse;
    return {};
  }
  if (keys.Open.Matches(k)) return openPage(detail.name);
  return detail.viewport.Update(Msg(k));
}

void model::rebuildDetail() { detail.viewport.SetContent(detailContent()); }

// Prefers the link the cookbook gives for itself, known once it has been fetched, and falls back
// to its page on the site.
std::string model::pageURL(const std::string& name) const {
  auto it = browse.previewCache.find(name);
  if (it != browse.previewCache.end() && !it->second.ExternalURL.empty()) return it->second.ExternalURL;
  std::string base = site;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/cookbooks/" + api::PathSegment(name);
}

Cmd model::openPage(const std::string& name) {
  if (!openInBrowser) return {};
  // The address is worked out now, while the cache is at hand; the command that runs later needs
  // nothing from the model.
  return Cmd([fn = openInBrowser, url = pageURL(name)]() -> Msg {
    auto st = fn(url);
    return openDoneMsg{url, st ? Error() : st.error()};
  });
}

}  // namespace zarn::cli::vendry::explore
