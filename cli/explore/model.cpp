// The explorer's update function: one handler per message and per screen.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli/explore/explore.h"
#include "platform/tui/highlight.h"

namespace zarn::cli::explore {

using platform::tui::KeyMsg;
using platform::tui::Quit;

namespace {

// Turns messages into changes of the explorer's state and into commands that do the slow work.
// Update sends keys to the handler of the current screen and applies the results that commands
// bring back as further messages. Commands capture copies of the context, client and type, so they
// never touch the model while they run. Lists, details, edit seeds and searches share the counter
// reqID, and a reply with an older number is dropped; debounceID does the same for delayed
// summaries. Code that changes rows or the search names must raise rowsGen before filteredRows
// runs again, since its memo relies on that number.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Folds one byte at a time, which suits the substring match in filteredRows because both sides go
// through it. The cast to unsigned char is needed since tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string errText(const Error& e) { return e.message(); }

}  // namespace

// Reduces a server URL to host and port: after the scheme, u@h:443/p is cut to u@h:443 and then to
// h:443. The path goes first, so an @ inside it is not mistaken for the end of the user part. Text
// without :// gives an empty string.
std::string hostOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

styles newStyles(bool color) {
  // Without colour this yields a plain style, and the bold and italic calls below receive false as
  // well, so no attribute is switched on.
  auto fg = [color](int c) { return color ? Style().Foreground(c) : Style(); };
  styles s;
  s.Title = fg(213).Bold(color);
  s.Crumb = fg(244);
  s.ListItem = fg(252);
  s.ListCursor = fg(213).Bold(color);
  s.Header = fg(244).Bold(color);
  s.Body = fg(252);
  s.Footer = fg(244);
  s.HelpKey = fg(214).Bold(color);
  s.HelpDesc = fg(244);
  s.Error = fg(196);
  s.Status = fg(114);
  s.Warn = fg(214).Bold(color);
  s.ServerInfo = fg(244).Italic(color);
  s.Rule = fg(240);
  return s;
}

model::model(Context ctx_, Options opts_, std::vector<KindPtr> kinds_, ClientPtr client_, std::string profile,
             bool color)
    : ctx(std::move(ctx_)),
      opts(std::move(opts_)),
      client(std::move(client_)),
      profileName(std::move(profile)),
      kinds(std::move(kinds_)),
      st(newStyles(color)) {
  for (const auto& [name, p] : opts.Profiles) profileNames.push_back(name);  // a sorted map
  // With a client given, the profile screen is skipped. The host is filled in only if the profile
  // name is known, otherwise it stays empty.
  if (client) {
    scr = screenKinds;
    auto it = opts.Profiles.find(profileName);
    if (it != opts.Profiles.end()) serverHost = hostOf(it->second.RawServerURL.empty() ? it->second.ServerURL : it->second.RawServerURL);
  }
  filter.Prompt = "/";
  filter.Placeholder = "filter…";
  searchInput.Prompt = "› ";
  searchInput.Placeholder = "name:web* AND hulo_environment:prod…";
  nameInput.Prompt = "› ";
  // Renders a space and looks for an escape byte, so JSON highlighting follows what the styles
  // really emit, not just the color flag.
  colorJSON = st.Body.Render(" ").find('\x1b') != std::string::npos;
}

Cmd model::Init() { return client ? serverVersionQuery() : Cmd(); }

// Asks for the server's API version in the background. A failure comes back as an empty version,
// so it never shows up as an error.
Cmd model::serverVersionQuery() const {
  return Cmd([ctx = ctx, c = client]() -> Msg {
    auto v = c->ServerAPIVersion(ctx);
    if (v.err) return serverInfoMsg{""};
    return serverInfoMsg{fmt::format("API v{}", v.value.Max)};
  });
}

// Gives the positions in rows that pass the search and the filter, in row order; the cursor counts
// along this list, not along rows. The result is a reference into the memo, so its contents change
// when a later call recomputes.
const std::vector<size_t>& model::filteredRows() const {
  std::string needle = lower(trim(filter.Value()));
  filterMemo& f = memo_;
  if (f.valid && f.gen == rowsGen && f.search == searchActive && f.needle == needle) return f.idx;
  // The lowered names depend on the rows alone, so they survive a change of filter text and go
  // only when the rows change.
  if (!f.valid || f.gen != rowsGen) f.lowered.clear();
  // Lowering waits until there is a filter, so an unfiltered list does not pay for it.
  if (!needle.empty() && f.lowered.size() != rows.size()) {
    f.lowered.clear();
    f.lowered.reserve(rows.size());
    for (const auto& r : rows) f.lowered.push_back(lower(r.Name));
  }
  // Typing onto the filter only narrows: the rows that matched before are the candidates.
  bool narrowing = f.valid && f.gen == rowsGen && f.search == searchActive && !f.needle.empty() &&
                   needle.find(f.needle) != std::string::npos;
  std::vector<size_t> out;
  // A row must pass both tests: its name is among the search hits, if a search is active, and it
  // contains the filter text.
  auto keep = [&](size_t i) {
    if (searchActive && !searchNames.count(rows[i].Name)) return false;
    return needle.empty() || f.lowered[i].find(needle) != std::string::npos;
  };
  // Going from we to web, a name containing web also contains we, so the old positions are enough.
  // Deleting a letter breaks that relation and forces a pass over the full list.
  if (narrowing) {
    for (size_t i : f.idx) {
      if (keep(i)) out.push_back(i);
    }
  } else {
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      if (keep(i)) out.push_back(i);
    }
  }
  f.valid = true;
  f.gen = rowsGen;
  f.search = searchActive;
  // The memo is overwritten only now because the narrowing loop still reads the old positions
  // while it fills out.
  f.needle = std::move(needle);
  f.idx = std::move(out);
  f.widths.clear();
  return f.idx;
}

// Maps the cursor through the filtered list to a row, or null when the list is empty or the cursor
// lies outside it. The pointer leads into rows and dies when rows is replaced, so callers copy the
// name before changing the list.
const Row* model::selectedRow() const {
  const auto& f = filteredRows();
  if (cursor < 0 || static_cast<size_t>(cursor) >= f.size()) return nullptr;
  return &rows[f[cursor]];
}

// Joins the parents on the stack with the current type, for example Data Bags › secrets inside a
// bag.
std::string model::breadcrumb() const {
  std::string out;
  for (const auto& fr : stack) out += fr.kind->Title() + " › ";
  return out + (cur ? cur->Title() : "");
}

// Pulls the cursor back into the filtered list: 7 with three rows left becomes 2. With no rows the
// upper bound is held at 0, as clamp requires it not to be below the lower one.
void model::clampCursor() {
  int n = static_cast<int>(filteredRows().size());
  cursor = std::clamp(cursor, 0, std::max(n - 1, 0));
}

// ---- loading ----

Cmd model::loadList() {
  // The new number makes replies to earlier requests stale, so a slow list cannot replace the one
  // asked for now.
  ++reqID;
  return Cmd([ctx = ctx, c = client, k = cur, id = reqID]() -> Msg {
    auto r = k->List(ctx, *c);
    if (!r) return listLoadedMsg{id, {}, r.error()};
    return listLoadedMsg{id, std::move(*r), {}};
  });
}

Cmd model::openList(KindPtr kind) {
  cur = std::move(kind);
  rows.clear();
  cursor = 0;
  loading = true;
  showListAfresh();
  return loadList();
}

// showListAfresh switches to the list screen with nothing carried over from the one before:
// no filter, search, summaries or messages.
void model::showListAfresh() {
  ++rowsGen;
  listErr.clear();
  status.clear();
  filtering = false;
  filter.Blur();
  filter.Reset();
  clearSearch();
  summaryCache.clear();
  summaryErr.clear();
  scr = screenList;
}

void model::clearSearch() {
  // The memo compares whether a search is active, not which names it found, so a change of names
  // has to show through this counter.
  ++rowsGen;
  searchActive = false;
  searchNames.clear();
  searchIndex.clear();
  searchQuery.clear();
}

// Plans the summary of the selected row, and does nothing if there is no row, the summary is
// cached or the type has none.
Cmd model::scheduleSummary() {
  const Row* sel = selectedRow();
  if (!sel) return {};
  if (summaryCache.count(sel->Name)) {
    summaryErr.clear();
    return {};
  }
  if (!As<Summarizable>(cur.get())) return {};
  // Each new timer outdates the one before. Moving down five uncached rows within 200 ms starts
  // five timers, but only the last still matches debounceID and leads to a request.
  int id = ++debounceID;
  return platform::tui::Tick(std::chrono::milliseconds(200), [id, name = sel->Name](platform::tui::Clock::time_point) {
    return Msg(summaryTickMsg{id, name});
  });
}

// ---- update ----

Cmd model::Update(const Msg& msg) {
  if (auto* k = msg.As<KeyMsg>()) return updateKey(*k);
  if (auto* w = msg.As<platform::tui::WindowSizeMsg>()) {
    resize(w->width, w->height);
    return {};
  }
  if (auto* m = msg.As<clientReadyMsg>()) {
    if (m->err) {
      listErr = errText(m->err);
      scr = screenProfiles;
      return {};
    }
    client = m->client;
    profileName = m->name;
    auto it = opts.Profiles.find(m->name);
    serverHost = it == opts.Profiles.end()
                     ? ""
                     : hostOf(it->second.RawServerURL.empty() ? it->second.ServerURL : it->second.RawServerURL);
    // The old server's version must not stand beside the new host while the query is under way.
    serverVersion.clear();
    listErr.clear();
    scr = screenKinds;
    return serverVersionQuery();
  }
  if (auto* m = msg.As<listLoadedMsg>()) {
    if (m->reqID != reqID) return {};
    loading = false;
    if (m->err) {
      listErr = errText(m->err);
      rows.clear();
      ++rowsGen;
    } else {
      listErr.clear();
      rows = m->rows;
      // Must come before clampCursor, which counts through the memo and would otherwise use
      // positions of the old rows.
      ++rowsGen;
      clampCursor();
    }
    // After a failed load there are no rows, so this finds no selection and does nothing.
    return scheduleSummary();
  }
  if (auto* m = msg.As<detailLoadedMsg>()) {
    if (m->reqID != reqID) return {};
    if (m->err) {
      detailErr = errText(m->err);
      detail.SetContent("");
    } else {
      detailErr.clear();
      detailName = m->name;
      setDetailBody(m->body);
    }
    return {};
  }
  if (auto* m = msg.As<editSeedMsg>()) {
    if (m->reqID != reqID) return {};
    if (m->err) {
      listErr = errText(m->err);
      scr = screenList;
      return {};
    }
    return openEditor(editActionEdit, m->name, m->json);
  }
  // Carries no request number: the outcome of a change is reported even if other requests have
  // started since.
  if (auto* m = msg.As<mutationDoneMsg>()) {
    if (m->err) {
      listErr = errText(m->err);
      scr = screenList;
      return {};
    }
    // A summary taken before the change would show the old object, and seed the next edit
    // with it, undoing this one: the reloaded list fetches summaries afresh.
    summaryCache.clear();
    summaryErr.clear();
    std::string text = m->verb + " " + m->name;
    // A secret gets a screen of its own instead of the status line, while the list reloads behind
    // it.
    if (!m->secret.empty()) {
      resultTitle = text;
      resultBody = "One-time private key — copy it now, it will not be shown again:\n\n" + m->secret;
      status.clear();
      scr = screenResult;
    } else {
      status = text;
      scr = screenList;
    }
    loading = true;
    return loadList();
  }
  if (auto* m = msg.As<summaryTickMsg>()) {
    const Row* sel = selectedRow();
    // The timer counts only if it is the newest, its row is still selected and no summary has
    // arrived in the meantime.
    if (m->id != debounceID || !sel || sel->Name != m->name || summaryCache.count(m->name)) return {};
    auto* s = As<Summarizable>(cur.get());
    if (!s) return {};
    return Cmd([ctx = ctx, c = client, k = cur, name = m->name]() -> Msg {
      auto r = As<Summarizable>(k.get())->Summary(ctx, *c, name);
      if (!r) return summaryLoadedMsg{name, {}, r.error()};
      return summaryLoadedMsg{name, std::move(*r), {}};
    });
  }
  if (auto* m = msg.As<summaryLoadedMsg>()) {
    const Row* sel = selectedRow();
    bool selected = sel && sel->Name == m->name;
    // An error for a row the cursor has already left is dropped, as it would appear beside the
    // wrong object.
    if (m->err) {
      if (selected) summaryErr = errText(m->err);
      return {};
    }
    summaryCache[m->name] = m->view;
    if (selected) summaryErr.clear();
    return {};
  }
  if (auto* m = msg.As<searchLoadedMsg>()) {
    if (m->reqID != reqID) return {};
    if (m->err) {
      loading = false;
      listErr = errText(m->err);
      scr = screenList;
      return {};
    }
    // The search delivered names only. The rows come from an ordinary list load of the searched
    // type, and filteredRows then keeps those whose names were found.
    cur = m->kind;
    rows.clear();
    ++rowsGen;
    cursor = 0;
    loading = true;
    listErr.clear();
    status.clear();
    filtering = false;
    filter.Blur();
    filter.Reset();
    summaryCache.clear();
    summaryErr.clear();
    // Set by hand here instead of through showListAfresh, which would clear the search that is
    // being switched on.
    searchActive = true;
    searchIndex = m->index;
    searchQuery = m->query;
    searchNames = m->names;
    scr = screenList;
    return loadList();
  }
  if (auto* m = msg.As<downloadDoneMsg>()) {
    if (m->err) {
      listErr = errText(m->err);
    } else {
      status = "Downloaded " + m->name + " to " + m->path;
    }
    return {};
  }
  if (auto* m = msg.As<serverInfoMsg>()) {
    serverVersion = m->version;
    return {};
  }
  // Cursor blinks and the like go to the widget in use.
  switch (scr) {
    case screenList:
      if (filtering) return filter.Update(msg);
      return {};
    case screenDetail:
      return detail.Update(msg);
    case screenEditor:
      // Goes through editorMsg and not straight to the editor, because a message other than a key
      // may also finish it.
      return editorMsg(msg);
    case screenName:
      return nameInput.Update(msg);
    case screenSearch:
      return searchInput.Update(msg);
    default:
      return {};
  }
}

void model::resize(int w, int h) {
  width = w;
  height = h;
  // Leaves room for the surroundings but never drops below 1: a window of 80 by 24 gives a detail
  // area of 78 by 15.
  detail.SetSize(std::max(w - 2, 1), std::max(h - 9, 1));
  detailReady = true;
  if (scr == screenEditor && editor) editor->SetSize(w, h);
}

void model::setDetailBody(const std::string& body) {
  detail.SetContent(colorJSON ? platform::tui::HighlightJSON(body) : body);
  // Without this the new object would open at the scroll position of the previous one.
  detail.GotoTop();
}

Cmd model::updateKey(const KeyMsg& k) {
  switch (scr) {
    case screenProfiles:
      return profilesKey(k);
    case screenKinds:
      return kindsKey(k);
    case screenDetail:
      return detailKey(k);
    case screenEditor:
      return editorMsg(Msg(k));
    case screenConfirm:
      return confirmKey(k);
    case screenName:
      return nameKey(k);
    case screenResult:
      // Quitting is checked first, since any other key leaves this screen for the list.
      if (k.String() == "ctrl+c") return Quit();
      scr = screenList;
      return {};
    case screenSearch:
      return searchKey(k);
    case screenSearchIndex:
      return searchIndexKey(k);
    default:
      return filtering ? filterKey(k) : listKey(k);
  }
}

Cmd model::profilesKey(const KeyMsg& k) {
  int n = static_cast<int>(profileNames.size());
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Up.Matches(k)) {
    profileCursor = std::max(profileCursor - 1, 0);
  } else if (keys.Down.Matches(k)) {
    // The inner max covers an empty list: with n at 0 the bound is 0, not -1.
    profileCursor = std::min(profileCursor + 1, std::max(n - 1, 0));
  } else if (keys.Enter.Matches(k) && profileCursor < n) {
    listErr.clear();
    std::string name = profileNames[profileCursor];
    config::Profile p = opts.Profiles.at(name);
    // The client is built inside the command from a copy of the profile, so the screen stays
    // responsive. Success or failure arrives as clientReadyMsg, and a failure leads back to the
    // profiles.
    return Cmd([make = opts.NewClient, name, p]() -> Msg {
      auto c = make(p);
      if (!c) return clientReadyMsg{name, nullptr, c.error()};
      return clientReadyMsg{name, std::move(*c), {}};
    });
  }
  return {};
}

Cmd model::kindsKey(const KeyMsg& k) {
  int n = static_cast<int>(kinds.size());
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Up.Matches(k)) {
    kindCursor = std::max(kindCursor - 1, 0);
  } else if (keys.Down.Matches(k)) {
    kindCursor = std::min(kindCursor + 1, std::max(n - 1, 0));
  } else if (keys.Search.Matches(k)) {
    if (kindCursor < n) return startSearch(kinds[kindCursor]);
  } else if (keys.Esc.Matches(k)) {
    if (profileNames.size() > 1) scr = screenProfiles;
  } else if (keys.Enter.Matches(k) && kindCursor < n) {
    // The kinds screen can be reached from deep inside a drill-down, so old frames may remain.
    // Left in place, they would appear in the breadcrumb and Esc would return to them.
    stack.clear();
    return openList(kinds[kindCursor]);
  }
  return {};
}

Cmd model::listKey(const KeyMsg& k) {
  int n = static_cast<int>(filteredRows().size());
  int before = cursor;
  const Row* sel = selectedRow();
  // Copied because the actions below may outlive the row. With nothing selected it is empty, which
  // edit, delete and download refuse.
  std::string name = sel ? sel->Name : "";
  Cmd out;
  if (keys.Quit.Matches(k)) {
    return Quit();
  } else if (keys.Kinds.Matches(k)) {
    scr = screenKinds;
  } else if (keys.Up.Matches(k)) {
    cursor = std::max(cursor - 1, 0);
  } else if (keys.Down.Matches(k)) {
    cursor = std::min(cursor + 1, std::max(n - 1, 0));
  } else if (keys.Home.Matches(k)) {
    cursor = 0;
  } else if (keys.End.Matches(k)) {
    cursor = std::max(n - 1, 0);
  } else if (keys.Filter.Matches(k)) {
    filtering = true;
    status.clear();
    return filter.Focus();
  } else if (keys.Search.Matches(k)) {
    return startSearch(cur);
  } else if (keys.Esc.Matches(k)) {
    // Esc undoes one layer at a time: first the search, whose full list is still in rows and needs
    // no reload, and only then the level itself.
    if (searchActive) {
      clearSearch();
      cursor = 0;
      return scheduleSummary();
    }
    return goBack();
  } else if (keys.Enter.Matches(k)) {
    return enter();
  } else if (keys.Edit.Matches(k)) {
    return startEdit(name);
  } else if (keys.New.Matches(k)) {
    return startCreate();
  } else if (keys.Delete.Matches(k)) {
    return startDelete(name);
  } else if (keys.Download.Matches(k)) {
    return startDownload(name);
  }
  // Reached by the branches that did not return. A summary is wanted only if the cursor really
  // moved, so Up on the first row costs nothing.
  if (cursor != before) return scheduleSummary();
  return {};
}

Cmd model::filterKey(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "enter" || s == "esc") {
    filtering = false;
    // Enter keeps the text and with it the narrowed list, while Esc drops it. Both put the cursor
    // on the first row because positions may have shifted.
    if (s == "esc") filter.Reset();
    filter.Blur();
    cursor = 0;
    return scheduleSummary();
  }
  Cmd edit = filter.Update(Msg(k));
  // A longer filter can leave the cursor beyond the shortened list, which would select no row.
  clampCursor();
  return platform::tui::Batch(std::move(edit), scheduleSummary());
}

Cmd model::goBack() {
  if (stack.empty()) {
    scr = screenKinds;
    return {};
  }
  navFrame fr = std::move(stack.back());
  stack.pop_back();
  cur = fr.kind;
  // The parent's rows come from the frame pushed by enter, so going back sends no list request.
  rows = std::move(fr.rows);
  ++rowsGen;
  cursor = fr.cursor;
  showListAfresh();
  return scheduleSummary();
}

// Opens the selected row. Drilling down takes precedence, so a type that can do both shows its
// children; otherwise a viewable type shows the object's JSON.
Cmd model::enter() {
  const Row* sel = selectedRow();
  if (!sel) return {};
  std::string name = sel->Name;
  if (auto* d = As<DrillDown>(cur.get())) {
    // cur is copied and not moved, because d points into the object it holds and is still used on
    // the next line.
    stack.push_back(navFrame{cur, rows, cursor});
    return openList(d->Child(name));
  }
  if (!As<Viewable>(cur.get())) return {};
  detailErr.clear();
  status.clear();
  detailName = name;
  scr = screenDetail;
  // Raised even when the cache answers below, so a late reply for another object cannot overwrite
  // this text.
  ++reqID;
  if (auto it = summaryCache.find(name); it != summaryCache.end() && !it->second.JSON.empty()) {
    detailErr.clear();
    setDetailBody(it->second.JSON);
    return {};
  }
  return Cmd([ctx = ctx, c = client, k = cur, name, id = reqID]() -> Msg {
    auto r = As<Viewable>(k.get())->Describe(ctx, *c, name);
    if (!r) return detailLoadedMsg{id, name, "", r.error()};
    return detailLoadedMsg{id, name, std::move(*r), {}};
  });
}

Cmd model::detailKey(const KeyMsg& k) {
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Esc.Matches(k)) {
    scr = screenList;
    return {};
  }
  if (keys.Edit.Matches(k)) return startEdit(detailName);
  if (keys.Delete.Matches(k)) return startDelete(detailName);
  if (keys.Download.Matches(k)) return startDownload(detailName);
  return detail.Update(Msg(k));
}

// ---- search ----

Cmd model::startSearch(KindPtr kind) {
  if (!kind || searchIndexOf(kind.get()).empty()) return {};
  // Remembered so that Esc in the prompt returns to the list or the kinds screen, whichever it was
  // opened from.
  returnTo = scr;
  searchKind = std::move(kind);
  searchInput.SetValue(searchQuery);
  scr = screenSearch;
  return searchInput.Focus();
}

Cmd model::searchKey(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "ctrl+c") return Quit();
  if (s == "tab") {
    searchKinds.clear();
    for (const auto& kind : kinds) {
      if (!searchIndexOf(kind.get()).empty()) searchKinds.push_back(kind);
    }
    searchKindCur = 0;
    // Puts the cursor on the type now being searched. The choices hold top-level types only, so
    // for the items of a bag there may be no match and it stays at 0.
    std::string want = searchIndexOf(searchKind.get());
    for (size_t i = 0; i < searchKinds.size(); i++) {
      if (searchIndexOf(searchKinds[i].get()) == want) {
        searchKindCur = static_cast<int>(i);
        break;
      }
    }
    scr = screenSearchIndex;
    return {};
  }
  if (s == "esc") {
    searchInput.Blur();
    scr = returnTo;
    return {};
  }
  if (s == "enter") {
    if (searchIndexOf(searchKind.get()).empty()) {
      scr = screenList;
      return {};
    }
    return runSearch();
  }
  return searchInput.Update(Msg(k));
}

Cmd model::runSearch() {
  std::string query = trim(searchInput.Value());
  // An empty query becomes the one that matches everything, so pressing Enter at once lists the
  // whole index.
  if (query.empty()) query = "*:*";
  searchInput.Blur();
  scr = screenList;
  loading = true;
  listErr.clear();
  status.clear();
  ++reqID;
  std::string index = searchIndexOf(searchKind.get());
  return Cmd([ctx = ctx, c = client, k = searchKind, index, query, id = reqID]() -> Msg {
    auto found = c->Search.SearchAll(ctx, index, query);
    if (!found) return searchLoadedMsg{id, index, query, k, {}, found.error()};
    std::set<std::string> names;
    for (const auto& row : *found) {
      api::Value obj = api::UnwrapSearchRow(row);
      std::string name, idText;
      if (obj.is_object()) {
        if (auto it = obj.find("name"); it != obj.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = obj.find("id"); it != obj.end() && it->is_string()) idText = it->get<std::string>();
      }
      // The name goes first and the id stands in when there is none, as in an item like
      // {"id":"db"}. Rows with neither are skipped, and the set removes duplicates.
      std::string identity = name.empty() ? idText : name;
      if (!identity.empty()) names.insert(identity);
    }
    return searchLoadedMsg{id, index, query, k, std::move(names), {}};
  });
}

Cmd model::searchIndexKey(const KeyMsg& k) {
  int n = static_cast<int>(searchKinds.size());
  if (keys.Quit.Matches(k)) return Quit();
  if (keys.Up.Matches(k)) {
    searchKindCur = std::max(searchKindCur - 1, 0);
  } else if (keys.Down.Matches(k)) {
    searchKindCur = std::min(searchKindCur + 1, std::max(n - 1, 0));
  } else if (keys.Esc.Matches(k) || keys.Enter.Matches(k)) {
    // Enter takes over the choice and Esc leaves the old type. Both return to the prompt, and
    // returnTo is untouched, so a further Esc there still leads to where the search began.
    if (keys.Enter.Matches(k) && searchKindCur < n) searchKind = searchKinds[searchKindCur];
    scr = screenSearch;
    return searchInput.Focus();
  }
  return {};
}

// ---- edit, create, delete, download ----

Cmd model::startEdit(const std::string& name) {
  if (!As<Editable>(cur.get()) || name.empty()) return {};
  returnTo = scr;
  ++reqID;
  // A cached summary already holds the object's JSON and saves a request. Otherwise the editor
  // opens only when editSeedMsg brings the text.
  if (auto it = summaryCache.find(name); it != summaryCache.end() && !it->second.JSON.empty()) {
    return openEditor(editActionEdit, name, it->second.JSON);
  }
  return Cmd([ctx = ctx, c = client, k = cur, name, id = reqID]() -> Msg {
    auto r = As<Editable>(k.get())->Describe(ctx, *c, name);
    if (!r) return editSeedMsg{id, name, "", r.error()};
    return editSeedMsg{id, name, std::move(*r), {}};
  });
}

Cmd model::openEditor(editAction action, const std::string& name, const std::string& bytes) {
  editor.reset();
  if (auto* f = As<CustomForm>(cur.get())) {
    auto form = f->NewForm(action, bytes);
    if (!form) {
      listErr = errText(form.error());
    } else {
      editor = std::move(*form);
    }
  }
  // Catches both a form that failed and a type that answered with no editor. After a failure the
  // message stays in listErr while the JSON editor opens.
  if (!editor) editor = newJSONEditor(bytes);
  // The window size usually arrived long before this editor existed, so it has to be passed on
  // here.
  editor->SetSize(width, height);
  editKind = action;
  editName = name;
  scr = screenEditor;
  return editor->Init();
}

Cmd model::editorMsg(const Msg& msg) {
  if (!editor) {
    scr = screenList;
    return {};
  }
  Cmd c = editor->Update(msg);
  if (!editor->Finished()) return c;
  // Fetched before the reset below destroys the editor that holds the text.
  std::string committed = editor->Aborted() ? "" : editor->Committed();
  bool aborted = editor->Aborted();
  editor.reset();
  if (aborted) {
    scr = returnTo;
    return {};
  }
  scr = screenList;
  if (editKind == editActionEdit && As<Editable>(cur.get())) {
    status = "Saving…";
    return Cmd([ctx = ctx, c = client, k = cur, name = editName, bytes = committed]() -> Msg {
      auto r = As<Editable>(k.get())->Save(ctx, *c, name, bytes);
      // An empty Error stands for success, since Update tests the error to tell the two apart.
      return mutationDoneMsg{"Updated", name, "", r ? Error() : r.error()};
    });
  }
  if (editKind == editActionCreate && As<Creatable>(cur.get())) {
    status = "Creating…";
    return Cmd([ctx = ctx, c = client, k = cur, bytes = committed]() -> Msg {
      auto r = As<Creatable>(k.get())->Create(ctx, *c, bytes);
      if (!r) return mutationDoneMsg{"Created", "", "", r.error()};
      return mutationDoneMsg{"Created", r->Name, r->Secret, {}};
    });
  }
  return {};
}

Cmd model::startCreate() {
  returnTo = scr;
  // The editor with a template comes first; the name prompt serves types that are created from a
  // name alone.
  if (auto* c = As<Creatable>(cur.get())) return openEditor(editActionCreate, "", c->NewTemplate());
  if (As<NamedCreatable>(cur.get())) {
    std::string title = cur->Title();
    // Makes the plural title singular for the prompt: Groups gives New Group name.
    if (!title.empty() && title.back() == 's') title.pop_back();
    return openNamePrompt("New " + title + " name", "",
                          [ctx = ctx, c = client, k = cur](const std::string& entry) -> Cmd {
                            if (entry.empty()) return {};
                            return Cmd([ctx, c, k, entry]() -> Msg {
                              auto r = As<NamedCreatable>(k.get())->CreateNamed(ctx, *c, entry);
                              if (!r) return mutationDoneMsg{"Created", entry, "", r.error()};
                              return mutationDoneMsg{"Created", r->Name, r->Secret, {}};
                            });
                          });
  }
  return {};
}

Cmd model::startDelete(const std::string& name) {
  if (!As<Deletable>(cur.get()) || name.empty()) return {};
  returnTo = scr;
  confirmPrompt = "Delete " + name + "? (y/N)";
  // Nothing is sent yet. The outer function waits in pending for the answer, and calling it merely
  // builds the command that deletes.
  pending = [ctx = ctx, c = client, k = cur, name]() -> Cmd {
    return Cmd([ctx, c, k, name]() -> Msg {
      auto r = As<Deletable>(k.get())->Delete(ctx, *c, name);
      return mutationDoneMsg{"Deleted", name, "", r ? Error() : r.error()};
    });
  };
  scr = screenConfirm;
  return {};
}

Cmd model::confirmKey(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "y" || s == "Y") {
    auto run = std::move(pending);
    // A moved-from function is left in an unspecified state, so it is emptied explicitly.
    pending = nullptr;
    scr = screenList;
    status = "Working…";
    return run ? run() : Cmd();
  }
  if (s == "ctrl+c") return Quit();
  // Any key other than y, Y or ctrl+c cancels, Enter included, which matches the capital N in the
  // prompt.
  pending = nullptr;
  scr = returnTo;
  return {};
}

Cmd model::startDownload(const std::string& name) {
  if (!As<Downloadable>(cur.get()) || name.empty()) return {};
  returnTo = scr;
  return openNamePrompt("Download " + name + " to directory", ".",
                        [ctx = ctx, c = client, k = cur, name](const std::string& entry) -> Cmd {
                          // Clearing the prefilled dot still means the current directory.
                          std::string dir = entry.empty() ? "." : entry;
                          return Cmd([ctx, c, k, name, dir]() -> Msg {
                            auto r = As<Downloadable>(k.get())->Download(ctx, *c, name, dir);
                            if (!r) return downloadDoneMsg{name, "", r.error()};
                            return downloadDoneMsg{name, *r, {}};
                          });
                        });
}

// Shared by creating and downloading: the caller supplies the text and the action, and nameKey
// runs the action on Enter. The caller sets returnTo beforehand, for Esc.
Cmd model::openNamePrompt(std::string prompt, std::string value, std::function<Cmd(const std::string&)> action) {
  namePrompt = std::move(prompt);
  nameInput.SetValue(value);
  nameAction = std::move(action);
  scr = screenName;
  return nameInput.Focus();
}

Cmd model::nameKey(const KeyMsg& k) {
  std::string s = k.String();
  if (s == "ctrl+c") return Quit();
  if (s == "enter") {
    // Blanks around the entry are removed first, so one made of spaces reaches the action as
    // empty: creating then does nothing and downloading falls back to its default.
    std::string entry = trim(nameInput.Value());
    nameInput.Blur();
    scr = screenList;
    return nameAction ? nameAction(entry) : Cmd();
  }
  if (s == "esc") {
    nameInput.Blur();
    scr = returnTo;
    return {};
  }
  return nameInput.Update(Msg(k));
}

}  // namespace zarn::cli::explore
