// The community-site browser driven through update and view alone: keys and messages go
// in; site requests, screens and text come out. Site calls run on the test's schedule and
// timers on a virtual clock.
#include "cli/vendry/explore/explore.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/tui/width.h"
#include "testing/tui_driver.h"

namespace zarn::cli::vendry::explore {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using Strings = std::vector<std::string>;

// A site of `count` cookbooks cb-000.. ; the downloads order is the names' order, the
// updated order its reverse. Every request is written down.
class fakeSite final : public apiClient {
 public:
  // Numbers are padded to three digits, so comparing names as text gives the same order as
  // comparing their numbers, and a query such as "cb-1" matches cb-100 to cb-119 but not cb-010.
  explicit fakeSite(int count) {
    for (int i = 0; i < count; i++) names.push_back(fmt::format("cb-{:03}", i));
  }
  Strings names;
  std::map<std::string, Cookbook> records;  // what Get answers besides the made-up record
  // While this is set, Get fails with it for any name, even one present in records.
  Error failGet;

  // The user argument is written to the log but filters nothing. An empty order is logged as "-"
  // so that the alphabetical request stays visible in the expected strings.
  Result<Page> List(const Context&, int64_t start, int64_t items, const std::string& order,
                    const std::string& user) const override {
    note(fmt::format("list {} {} {}{}", start, items, order.empty() ? "-" : order, user.empty() ? "" : " " + user));
    Strings ordered = names;
    if (order == "recently_updated") std::reverse(ordered.begin(), ordered.end());
    return page(ordered, start, items);
  }
  // Matches by substring, and the page's total counts the hits rather than the whole site, which
  // is what the result counts in the tests rely on.
  Result<Page> Search(const Context&, const std::string& query, int64_t start, int64_t items) const override {
    note(fmt::format("search {} {} {}", query, start, items));
    Strings hits;
    for (const auto& n : names) {
      if (n.find(query) != std::string::npos) hits.push_back(n);
    }
    return page(hits, start, items);
  }
  // The call is noted before the outcome is decided, so failed requests also appear in calls().
  Result<Cookbook> Get(const Context&, const std::string& name) const override {
    note("get " + name);
    if (failGet) return Fail(failGet);
    if (auto it = records.find(name); it != records.end()) return it->second;
    Cookbook c;
    c.Name = name;
    c.Maintainer = "m-" + name;
    return c;
  }

  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  Strings calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void forget() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }

 private:
  // Total is the length of the whole list, not of the slice. The last page may be short: with 120
  // names, start 100 and 50 items give 20 rows, and a start past the end gives none.
  static Page page(const Strings& all, int64_t start, int64_t items) {
    Page p;
    p.Start = start;
    p.Total = static_cast<int64_t>(all.size());
    for (int64_t i = start; i < start + items && i < p.Total; i++) {
      vendry_api::CookbookSummary s;
      s.CookbookName = all[static_cast<size_t>(i)];
      s.CookbookMaintainer = "m-" + s.CookbookName;
      p.Items.push_back(s);
    }
    return p;
  }
  void note(std::string s) const {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  // Both are mutable because the client's request methods are const yet have to record themselves.
  mutable std::mutex mu_;
  mutable Strings calls_;
};

// A fixed instant, 56 years of 365 days after the clock's epoch, so that text derived from the
// model's clock does not change from one run to the next.
const system_clock::time_point kNow = system_clock::time_point{} + hours(24 * 365 * 56);

// Owns the fake site and the model, and stands in for the browser and the installer. With hold
// set, commands queue in held and step() runs the next one; without it they are answered at once.
// Timers wait for advance() either way.
struct Driver : zarn::testing::LoopDriver {
  std::shared_ptr<fakeSite> site;
  std::unique_ptr<model> m;
  Strings opened, installed;
  // The two results can be swapped in the middle of a test: the hooks below read them when they
  // are called, not when the model is built. The hooks capture this, so a Driver has to stay where
  // it was constructed.
  std::function<Status(const std::string&)> openResult = [](const std::string&) { return Status(); };
  std::function<Result<std::string>(const std::string&)> installResult = [](const std::string&) {
    return Result<std::string>("1.0.0");
  };

  // Pass start as false to change the site before the first request goes out. The model is built
  // without colour, which lets tests compare screens as plain text.
  explicit Driver(int count = 120, bool start = true) : site(std::make_shared<fakeSite>(count)) {
    m = std::make_unique<model>(Context(), site, "https://site.test/", false);
    m->now = [] { return kNow; };
    m->openInBrowser = [this](const std::string& url) {
      opened.push_back(url);
      return openResult(url);
    };
    m->install = [this](const Context&, const std::string& name, const std::string& version) {
      installed.push_back(name + "@" + version);
      return installResult(name);
    };
    target = m.get();
    size(100, 30);
    if (start) run(m->Init());
  }
  const browseState& b() const { return m->browse; }
  // Gives an empty string for an empty list, because indexing with the cursor would be out of
  // range there.
  std::string selected() const { return b().items.empty() ? "" : b().items[b().cursor].CookbookName; }
  // Sends the keys one by one, so each row passed goes through the model's own checks for previews
  // and further pages.
  void down(int n) {
    for (int i = 0; i < n; i++) keys({"down"});
  }
};

// The next page is requested once the cursor reaches the row count minus ten: row 40 of 50, then
// row 90 of 100.
TEST(VendryExplore, PagesLoadOnceAsTheCursorNearsTheEnd) {
  Driver d;
  EXPECT_EQ(d.site->calls(), (Strings{"list 0 50 most_downloaded"}));
  ASSERT_EQ(d.b().items.size(), 50u);
  EXPECT_TRUE(d.b().hasMore);
  d.site->forget();

  d.hold = true;
  d.down(40);  // row 40 of 50: within the last ten
  ASSERT_EQ(d.held.size(), 1u);
  d.down(5);  // a page in flight is not asked for again
  ASSERT_EQ(d.held.size(), 1u);
  EXPECT_TRUE(d.b().loadingMore);
  d.step();
  d.hold = false;
  // Appending leaves the cursor where the user had moved it meanwhile, 40 + 5 = 45.
  EXPECT_EQ(d.b().items.size(), 100u);
  EXPECT_EQ(d.b().items[50].CookbookName, "cb-050");
  EXPECT_EQ(d.b().cursor, 45);

  // Row 90 triggers the last request, at offset 100. It brings 20 rows, and 100 + 20 is no longer
  // below the total of 120, so hasMore turns false.
  d.down(45);  // row 90
  d.keys({"end"});
  EXPECT_EQ(d.b().items.size(), 120u);
  EXPECT_FALSE(d.b().hasMore);
  d.keys({"up", "end", "home", "end"});  // nothing more to load
  EXPECT_EQ(d.site->calls(), (Strings{"list 50 50 most_downloaded", "list 100 50 most_downloaded"}));
  EXPECT_EQ(d.b().cursor, 119);
}

// Request ids run from 1 for the initial load: 2 is the further page, 3 the switch to updated, and
// 4 to 6 the three sort changes after it.
TEST(VendryExplore, SupersededPagesAreDropped) {
  // A "more" page asked for under one sort arrives after the switch to another.
  Driver d;
  d.hold = true;
  // Jumping to row 49 asks for the next page, and the sort change then resets moreID to 0, so the
  // answer to request 2 matches nothing.
  d.keys({"end"});
  d.keys({"u"});
  ASSERT_EQ(d.held.size(), 2u);
  d.step();  // the downloads page 50..99
  EXPECT_TRUE(d.b().items.empty());
  d.step();
  ASSERT_EQ(d.b().items.size(), 50u);
  EXPECT_EQ(d.b().items[0].CookbookName, "cb-119");
  // A fresh list that an older fresh list answers after is kept.
  d.keys({"d"});
  d.keys({"a"});
  d.keys({"d"});
  ASSERT_EQ(d.held.size(), 3u);
  // Takes request 4 out of the queue to answer it last, after requests 5 and 6 have been stepped
  // through.
  auto first = std::move(d.held.front());
  d.held.pop_front();
  d.step();
  d.step();
  d.deliver(first());  // the first "d" load, overtaken by the second
  // Request 4 has the same mode and sort as the list now shown, so the request id is the one thing
  // that tells the two answers apart.
  EXPECT_FALSE(d.b().loading);
  EXPECT_EQ(d.selected(), "cb-000");
  EXPECT_EQ(d.m->reqID, 6);
}

// Choosing a new order reloads from the first row, while choosing the current one sends nothing
// and leaves the cursor alone.
TEST(VendryExplore, SortKeys) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    Strings calls;
    sortOrder want;
  };
  const std::vector<Case> cases = {
      {"updated", {"u"}, {"list 0 50 recently_updated"}, sortUpdated},
      {"alphabetical has no order", {"a"}, {"list 0 50 -"}, sortAlpha},
      {"the selected order again", {"d"}, {}, sortDownloads},
      {"back and forth", {"u", "d"}, {"list 0 50 recently_updated", "list 0 50 most_downloaded"}, sortDownloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    // Moves off the first row so that the check for cursor 0 proves a reset.
    d.down(3);
    d.site->forget();
    for (const char* k : c.keys) d.keys({k});
    EXPECT_EQ(d.site->calls(), c.calls);
    EXPECT_EQ(d.b().sort, c.want);
    if (!c.calls.empty()) {
      EXPECT_EQ(d.b().cursor, 0);
    }
  }

  // Searching: sorting keys change nothing.
  Driver d;
  d.keys({"/"});
  d.type("cb-0");
  d.advance(milliseconds(300));
  // Enter takes the focus from the input. Without it the three letters would be typed into the
  // query instead of reaching the sort keys.
  d.keys({"enter"});
  d.site->forget();
  d.keys({"d", "u", "a"});
  EXPECT_TRUE(d.site->calls().empty());
  EXPECT_EQ(d.b().sort, sortDownloads);
  EXPECT_EQ(d.b().mode, modeSearch);
}

// Each edit restarts a 250 ms wait, and timers left over from earlier edits expire without effect.
TEST(VendryExplore, SearchWaitsForTypingToStop) {
  Driver d;
  // Runs the preview timer out first, so that its "get" request does not show up among the search
  // calls checked below.
  d.advance(milliseconds(150));  // the first row's preview
  d.site->forget();
  d.keys({"/"});
  EXPECT_TRUE(d.b().searchFocused);
  d.type("c");
  d.advance(milliseconds(100));
  d.type("b");
  // The timer of "c" runs out during this wait, 300 ms after that key, but "b" has replaced its id
  // and no search for "c" is sent.
  d.advance(milliseconds(200));
  d.type("-1");
  d.advance(milliseconds(249));
  EXPECT_TRUE(d.site->calls().empty());
  // The screen is already in search mode and loading before any request has gone out.
  EXPECT_EQ(d.b().mode, modeSearch);
  EXPECT_TRUE(d.b().loading);
  d.advance(milliseconds(1));
  EXPECT_EQ(d.site->calls(), (Strings{"search cb-1 0 50"}));
  // The 20 hits are cb-100 to cb-119.
  EXPECT_EQ(d.b().total, 20);
  EXPECT_EQ(d.selected(), "cb-100");
  // q is text while the input has focus.
  d.type("q");
  EXPECT_FALSE(d.quit);
  EXPECT_EQ(d.b().query, "cb-1q");
  d.advance(milliseconds(300));
  d.m->View();
  EXPECT_NE(platform::tui::StripAnsi(d.m->View()).find("No cookbooks match \"cb-1q\""), std::string::npos);

  // Deleting every character returns to the sorted list at once; the timer of the last
  // edit is off.
  d.site->forget();
  d.keys({"backspace", "backspace", "backspace", "backspace"});
  // The query "cb-1q" has five characters, so the four keys above leave "c" and this one empties
  // it.
  d.keys({"backspace"});
  EXPECT_EQ(d.b().mode, modeList);
  EXPECT_EQ(d.b().query, "");
  d.advance(milliseconds(1000));
  // One list call and nothing else: the timers of the earlier backspaces are ignored, and the
  // preview of cb-000 comes from the cache filled at the start of the test.
  EXPECT_EQ(d.site->calls(), (Strings{"list 0 50 most_downloaded"}));
  EXPECT_EQ(d.b().items.size(), 50u);
  EXPECT_TRUE(d.b().searchFocused);
  d.keys({"esc"});
  EXPECT_FALSE(d.b().searchFocused);
}

// Runs each key sequence on a fresh model, covering who receives a key in the input and on the
// list.
TEST(VendryExplore, SearchFocusKeys) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    listMode mode;
    std::string query;
    bool focused;
    bool quit = false;
  };
  const std::vector<Case> cases = {
      {"enter keeps the query", {"/", "x", "enter"}, modeSearch, "x", false},
      {"esc keeps a typed query", {"/", "x", "esc"}, modeSearch, "x", false},
      {"esc on the list clears the search", {"/", "x", "enter", "esc"}, modeList, "", false},
      {"slash again edits the same query", {"/", "x", "enter", "/", "y"}, modeSearch, "xy", true},
      {"esc with nothing typed", {"/", "esc"}, modeList, "", false},
      {"ctrl+c quits", {"/", "ctrl+c"}, modeList, "", true, true},
      {"q quits the list", {"q"}, modeList, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    for (const char* k : c.keys) d.keys({k});
    // Waits beyond the 250 ms search delay, so the checks also cover what a pending search does to
    // the mode and query.
    d.advance(milliseconds(300));
    EXPECT_EQ(d.b().mode, c.mode);
    EXPECT_EQ(d.b().query, c.query);
    // After ctrl+c the focus is still on the input, because quitting returns before the input is
    // blurred.
    EXPECT_EQ(d.b().searchFocused, c.focused);
    EXPECT_EQ(d.quit, c.quit);
  }
}

// A fetch starts once the cursor has rested on a row for 150 ms. Rows passed more quickly cost no
// request.
TEST(VendryExplore, PreviewWaitsForTheCursorToRestAndIsCached) {
  Driver d;
  d.site->forget();
  d.advance(milliseconds(150));  // the first row, after the first page
  EXPECT_EQ(d.site->calls(), (Strings{"get cb-000"}));
  EXPECT_EQ(d.b().previewName, "cb-000");
  d.down(3);
  // One millisecond short of the delay; the next move starts a new wait, so cb-001 to cb-003 are
  // never fetched.
  d.advance(milliseconds(149));
  d.down(1);
  d.advance(milliseconds(150));
  EXPECT_EQ(d.site->calls(), (Strings{"get cb-000", "get cb-004"}));
  EXPECT_EQ(d.b().previewName, "cb-004");
  // Revisiting, and opening the detail of a previewed cookbook, cost nothing.
  d.keys({"home"});
  EXPECT_EQ(d.b().previewName, "cb-000");
  d.keys({"enter"});
  // The detail screen takes the cached preview, so it opens with its content and without a loading
  // state.
  EXPECT_EQ(d.m->view, viewDetail);
  EXPECT_FALSE(d.m->detail.loading);
  d.advance(milliseconds(1000));
  EXPECT_EQ(d.site->calls().size(), 2u);

  // An answer for a row the cursor has left is dropped.
  d.keys({"esc"});
  d.hold = true;
  d.down(7);
  // The timer fires and the fetch for cb-007 is now held, so the cursor can move on before it is
  // answered.
  d.advance(milliseconds(150));
  ASSERT_EQ(d.held.size(), 1u);
  d.down(1);
  d.step();
  EXPECT_NE(d.b().previewName, "cb-007");
  // The late answer is discarded before the cache is written, so coming back to this row would
  // fetch it again.
  EXPECT_EQ(d.b().previewCache.count("cb-007"), 0u);

  // A failed preview shows its error in the pane.
  d.hold = false;
  d.site->failGet = ErrCookbookNotFound;
  // The timer of cb-008, started by the last move, runs out here and its fetch meets the failure
  // set above.
  d.advance(milliseconds(150));
  EXPECT_EQ(d.b().previewLastErr, "explore: cookbook not found");
  EXPECT_FALSE(d.b().preview.has_value());
}

// Opens the detail before any preview has been fetched, so that both the loading state and the
// loaded screen can be seen.
TEST(VendryExplore, DetailScreen) {
  Driver d;
  Cookbook c;
  c.Name = "cb-002";
  c.Maintainer = "Web Team";
  c.Category = "Web";
  c.Description = "Installs and configures a web server with sensible defaults";
  // Versions arrive as URLs whose last segment uses underscores. The screen is expected to show
  // 1_10_0 as 1.10.0.
  c.LatestVersion = "https://site.test/api/v1/cookbooks/cb-002/versions/1_10_0";
  c.Deprecated = true;
  c.Metrics.Downloads.Total = 1234567;
  c.Metrics.Downloads.Versions = {{"1.10.0", 2500}, {"1.0.0", 0}};
  c.Metrics.Followers = 7;
  c.UpdatedAt = *vendry_api::Timestamp::Parse("2025-05-20T14:30:00Z");
  for (const char* v : {"1_10_0", "1_9_0", "1_2_0", "1_1_0", "1_0_0", "0_9_0", "0_1_0"}) {
    c.Versions.push_back(std::string("https://site.test/api/v1/cookbooks/cb-002/versions/") + v);
  }
  d.site->records["cb-002"] = c;
  d.hold = true;
  // No time is advanced before enter, so cb-002 is not cached and the detail has to request it.
  d.down(2);
  d.keys({"enter"});
  EXPECT_EQ(d.m->view, viewDetail);
  EXPECT_TRUE(d.m->detail.loading);
  EXPECT_NE(d.m->View().find("Loading…"), std::string::npos);
  d.step();
  EXPECT_FALSE(d.m->detail.loading);
  // A detail answer also fills the preview cache, sparing the list a second fetch of the same
  // cookbook.
  EXPECT_EQ(d.b().previewCache.count("cb-002"), 1u);
  std::string screen = d.m->View();
  for (const char* want : {"cb-002 [DEPRECATED]", "Maintainer  Web Team", "Category    Web", "Latest      1.10.0",
                           "Downloads   1,234,567", "Followers   7", "Versions (7)", "• 1.10.0 (2,500)", "• 1.0.0 ",
                           "• 0.1.0", "Description", "Installs and configures a web server"}) {
    EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
  }
  // Six versions a line: the seventh starts the next.
  auto lines = platform::tui::SplitLines(screen);
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("• 0.1.0") != std::string::npos; });
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(at->find("• 1.10.0"), std::string::npos);
  // The screen fills the height of 30 given by the Driver's constructor.
  EXPECT_EQ(static_cast<int>(lines.size()), 30);

  // The site gave no page of its own: the site's page for it.
  d.hold = false;
  d.keys({"o"});
  // The site address ends in a slash, which is trimmed before the path is added, so the link has
  // no double slash.
  EXPECT_EQ(d.opened, (Strings{"https://site.test/cookbooks/cb-002"}));
  d.keys({"enter"});
  EXPECT_EQ(d.m->view, viewBrowse);

  // A detail that fails shows why; an answer for another cookbook is dropped.
  d.site->failGet = ErrCookbookNotFound;
  d.keys({"down", "enter"});
  EXPECT_NE(d.m->View().find("⚠ explore: cookbook not found"), std::string::npos);
  d.deliver(cookbookDetailMsg{99, "cb-000", c, {}, targetDetail});
  // Detail answers are matched by cookbook name. The screen shows cb-003, so the message for
  // cb-000 changes nothing, neither the error nor the content.
  EXPECT_EQ(d.m->detail.err, "explore: cookbook not found");
  d.keys({"q"});
  EXPECT_TRUE(d.quit);
}

// On the list, "o" opens the cookbook in the preview pane, so it has no effect until a preview has
// arrived.
TEST(VendryExplore, OpenInBrowser) {
  Driver d;
  d.keys({"o"});  // nothing previewed yet
  EXPECT_TRUE(d.opened.empty());
  Cookbook own;
  own.Name = "cb-001";
  own.ExternalURL = "https://example.test/cb-001";
  d.site->records["cb-001"] = own;
  d.keys({"down"});
  // Lets the preview of cb-001 load, which also caches the ExternalURL that the link is taken
  // from.
  d.advance(milliseconds(150));
  d.openResult = [](const std::string&) -> Status { return Failf("open browser: no handler"); };
  d.keys({"o"});
  EXPECT_EQ(d.opened, (Strings{"https://example.test/cb-001"}));
  EXPECT_EQ(d.m->openErr, "open browser: no handler");
  EXPECT_NE(d.m->View().find("⚠ open browser: no handler"), std::string::npos);
  d.openResult = [](const std::string&) { return Status(); };
  d.keys({"o"});
  // A later success clears the earlier error, as each answer overwrites openErr.
  EXPECT_EQ(d.m->openErr, "");
}

TEST(VendryExplore, ValidateLink) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://site.test/cookbooks/x", ""},
      {"http://127.0.0.1:8080/", ""},
      {"", "we can't open that link — it's empty"},
      {"--help", "we won't open \"--help\" — it looks like a command-line flag, not a web address"},
      {"-https://x.test", "we won't open \"-https://x.test\" — it looks like a command-line flag, not a web address"},
      {"https://x.test/a b", "we can't open \"https://x.test/a b\" — it isn't a valid URL"},
      {"ftp://x.test/f", "we'll only open http or https links, not \"ftp://x.test/f\""},
      {"file:///etc/passwd", "we'll only open http or https links, not \"file:///etc/passwd\""},
      {"x.test/page", "we'll only open http or https links, not \"x.test/page\""},
      {"https:///nohost", "we can't open \"https:///nohost\" — it has no host"},
  };
  for (const auto& [url, want] : cases) {
    auto st = validateLink(url);
    EXPECT_EQ(st ? "" : st.error().message(), want) << url;
  }
}

// While the question is open it takes every key, so q and ctrl+c answer no instead of quitting.
TEST(VendryExplore, Install) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    // Entries read name@version. Nothing follows the @ because the model passes an empty version,
    // which is how the latest is requested.
    Strings installed;
    std::string msg, err;
    bool quit = false;
  };
  const std::vector<Case> cases = {
      {"n cancels", {"i", "n"}, {}, "", ""},
      {"enter installs the latest", {"i", "enter"}, {"cb-001@"}, "Installed cb-001 onto the server.", ""},
      {"Y installs", {"i", "Y"}, {"cb-001@"}, "Installed cb-001 onto the server.", ""},
      {"q only cancels the question", {"i", "q"}, {}, "", ""},
      {"ctrl+c only cancels the question", {"i", "ctrl+c"}, {}, "", ""},
      {"q afterwards quits", {"i", "esc", "q"}, {}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    // Moves to the second row, so the cases show that the row under the cursor is the one
    // installed.
    d.keys({"down"});
    for (const char* k : c.keys) d.keys({k});
    EXPECT_EQ(d.installed, c.installed);
    EXPECT_EQ(d.b().installMsg, c.msg);
    EXPECT_EQ(d.b().installErr, c.err);
    EXPECT_FALSE(d.b().confirmInstall);
    EXPECT_EQ(d.quit, c.quit);
  }

  Driver d;
  d.keys({"i"});
  EXPECT_NE(d.m->View().find("Install cb-000 onto the server? (y/n)"), std::string::npos);
  d.hold = true;
  d.keys({"y"});
  EXPECT_NE(d.m->View().find("Installing cb-000…"), std::string::npos);
  d.keys({"i"});  // not while one runs
  EXPECT_FALSE(d.b().confirmInstall);
  // Set after "y", yet the held command still sees it, because the hook looks up the result when
  // it runs.
  d.installResult = [](const std::string&) -> Result<std::string> { return Failf("vendry: upload failed"); };
  // Opens the detail screen, whose own request queues behind the install, so the next step
  // delivers the install result.
  d.keys({"enter"});
  d.step();  // the answer arrives on the detail screen too
  EXPECT_EQ(d.b().installErr, "vendry: upload failed");
  d.keys({"esc"});
  EXPECT_NE(d.m->View().find("⚠ vendry: upload failed"), std::string::npos);

  // Without an install hook the question is still asked, and a yes is answered with an explanation
  // in place of a command.
  Driver bare;
  bare.m->install = nullptr;
  bare.keys({"i", "y"});
  EXPECT_EQ(bare.b().installErr, "Installing isn't available here — launch explore with a configured profile.");
}

// Checks the 80 by 24 layout line by line with names chosen to overflow a column and to carry
// terminal control sequences.
TEST(VendryExplore, ListScreenLayout) {
  Driver d(3, false);
  // The second name holds the sequence that clears a terminal and one that sets the window title,
  // ended by a bell character.
  d.site->names = {"a-cookbook-whose-name-is-far-too-long-for-its-column", "evil\x1b[2J\x1b]0;pwned\x07", "plain"};
  d.run(d.m->Init());
  d.size(80, 24);
  d.advance(milliseconds(150));
  std::string raw = d.m->View();
  // Colour is off, so the program adds no escape characters and one found here would have to come
  // from site text.
  EXPECT_EQ(raw.find('\x1b'), std::string::npos) << "site text reached the terminal unfiltered";
  EXPECT_EQ(raw.find('\x07'), std::string::npos);
  auto lines = platform::tui::SplitLines(raw);
  EXPECT_EQ(lines.size(), 24u);
  // Width is measured in terminal columns, since characters such as … and │ take several bytes but
  // one column.
  for (const auto& l : lines) EXPECT_LE(platform::tui::StringWidth(l), 80) << l;
  EXPECT_EQ(lines[0], "zarn vendry explore · https://site.test/");
  // rfind with position 0 is a prefix test. The star marks the active order.
  EXPECT_EQ(lines[1].rfind("Sort:  [d] Downloads*  [u] Updated  [a] Alphabetical", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 9), "3 results");
  EXPECT_EQ(lines[2], "/ press / to search");
  // L = max(32, 24) = 32: names in (3*30-3)/5 = 17 columns.
  EXPECT_EQ(lines[3].rfind("> a-cookbook-whose… m-a-cookbo… │", 0), 0u) << lines[3];
  // The escape character appears as the four visible characters \x1b. "evil\x1b[2J" then takes 4 +
  // 4 + 3 = 11 columns and fits in the 17 of the name column.
  EXPECT_NE(lines[4].find("evil\\x1b[2J"), std::string::npos) << lines[4];
  // The preview to the right of the divider has room for more of the name than the list column on
  // the same line.
  EXPECT_NE(lines[3].find("│ a-cookbook-whose-name"), std::string::npos);
  EXPECT_NE(lines[5].find("Maintainer m-a-cookbook"), std::string::npos);
  EXPECT_EQ(lines[23].rfind("↑/k move up  / search  ↵ open  d/u/a sort", 0), 0u);

  // A list error with rows loaded is the status line; with none, it takes the list's place.
  d.deliver(cookbooksLoadedMsg{d.m->browse.listID, modeList, sortDownloads, "", false, {}, platform::errors::New("vendry: boom")});
  lines = platform::tui::SplitLines(d.m->View());
  EXPECT_EQ(lines[22], "⚠ vendry: boom");
  // Holding the reload keeps the list empty, so the second error arrives with no rows on screen.
  d.hold = true;
  d.keys({"u"});
  // The message carries the current listID, mode and sort, because a mismatch in one of them would
  // get it dropped as outdated.
  d.deliver(cookbooksLoadedMsg{d.m->browse.listID, modeList, sortUpdated, "", false, {}, platform::errors::New("vendry: boom")});
  EXPECT_NE(d.m->View().find("│"), std::string::npos);
  EXPECT_EQ(platform::tui::SplitLines(d.m->View())[3].rfind("⚠ vendry: boom", 0), 0u);
}

// Widths count terminal columns. In the Japanese case three characters of two columns plus the
// ellipsis make exactly 7, and a fourth would not fit.
TEST(VendryExplore, TextRules) {
  EXPECT_EQ(truncate("nginx", 5), "nginx");
  EXPECT_EQ(truncate("nginx", 4), "ngi…");
  EXPECT_EQ(truncate("nginx", 1), "…");
  EXPECT_EQ(truncate("nginx", 0), "");
  EXPECT_EQ(truncate("日本語の名前", 7), "日本語…");
  EXPECT_EQ(padRight("日本", 6), "日本  ");
  // Padding never shortens: text already wider than the column comes back unchanged.
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(wrap("one two three  four", 9), "one two\nthree\nfour");
  // A word longer than the width gets a line of its own and is not split, and a width of 0 turns
  // wrapping off.
  EXPECT_EQ(wrap("a supercalifragilistic word", 5), "a\nsupercalifragilistic\nword");
  EXPECT_EQ(wrap("kept as is", 0), "kept as is");
  // The block is forced to the given size in both directions: extra lines are dropped, missing
  // ones become blanks.
  EXPECT_EQ(padBlock("ab\ncd\nef", 3, 2), "ab \ncd ");
  EXPECT_EQ(padBlock("ab", 2, 3), "ab\n  \n  ");
  // Tabs and newlines become spaces, while other control characters, including the C1 control
  // U+0085, are spelled out.
  EXPECT_EQ(clean("a\tb\nc\x1b[31md\x7f\u0085e"), "a b c\\x1b[31md\\x7f\\u0085e");

  const std::vector<std::pair<int64_t, std::string>> counts = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(formatDownloads(n), want) << n;

  auto t = *vendry_api::Timestamp::Parse("2024-03-01T12:00:00Z");
  // Units are rounded down: 20 days are 2 weeks, 59 days are 8 weeks. A time in the future reads
  // "just now", and 400 days is old enough for the plain date.
  const std::vector<std::pair<std::chrono::seconds, std::string>> ages = {
      {std::chrono::seconds(-3600), "just now"},
      {std::chrono::seconds(59), "just now"},
      {std::chrono::minutes(59), "59 min ago"},
      {std::chrono::hours(23), "23 hr ago"},
      {std::chrono::hours(26), "yesterday"},
      {std::chrono::hours(24 * 13 + 23), "13 days ago"},
      {std::chrono::hours(24 * 20), "2 weeks ago"},
      {std::chrono::hours(24 * 59), "8 weeks ago"},
      {std::chrono::hours(24 * 90), "3 months ago"},
      {std::chrono::hours(24 * 400), "2024-03-01"},
  };
  for (const auto& [age, want] : ages) EXPECT_EQ(formatRelativeTime(t, t.Time() + age), want) << age.count();
  // A default-constructed timestamp has no age to show and gives a dash.
  EXPECT_EQ(formatRelativeTime(vendry_api::Timestamp(), kNow), "—");
}

}  // namespace
}  // namespace zarn::cli::vendry::explore
