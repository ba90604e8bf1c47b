// The explorer's state machine and screens, driven through update and view alone: keys and
// messages go in, screens, requests and text come out. Background commands run on the
// test's own schedule and timers on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "cli/explore/explore.h"
#include "platform/tui/width.h"
#include "testing/tui_driver.h"

namespace zarn::cli::explore {
namespace {

using platform::tui::Clock;
using platform::tui::KeyFromString;

struct Log {
  std::mutex mu;
  std::vector<std::string> summaries, saved, deleted, created, downloaded;
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    v.push_back(s);
  }
};

std::vector<Row> rowsOf(const std::vector<std::string>& names) {
  std::vector<Row> rows;
  for (const auto& n : names) rows.push_back(Row{n, {n}});
  return rows;
}

// A type with every capability but drill-down and named creation.
class fakeItems final : public Kind,
                        public Editable,
                        public Creatable,
                        public Deletable,
                        public Downloadable,
                        public Searchable,
                        public Summarizable {
 public:
  fakeItems(std::string title, std::vector<std::string> names, std::shared_ptr<Log> log, std::string secret = "")
      : title(std::move(title)), names(std::move(names)), log(std::move(log)), secret(std::move(secret)) {}
  std::string title;
  std::vector<std::string> names;
  std::shared_ptr<Log> log;
  std::string secret;

  std::string Title() const override { return title; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context&, const Client&) const override { return rowsOf(names); }
  Result<std::string> Describe(const Context&, const Client&, const std::string& n) const override {
    return "{\n  \"name\": \"" + n + "\"\n}";
  }
  Status Save(const Context&, const Client&, const std::string& n, const std::string&) const override {
    log->add(log->saved, n);
    return {};
  }
  Result<CreateResult> Create(const Context&, const Client&, const std::string&) const override {
    log->add(log->created, "made");
    return CreateResult{"made", secret};
  }
  std::string NewTemplate() const override { return "{\n  \"name\": \"new\"\n}"; }
  Status Delete(const Context&, const Client&, const std::string& n) const override {
    log->add(log->deleted, n);
    return {};
  }
  Result<std::string> Download(const Context&, const Client&, const std::string& n,
                               const std::string& dir) const override {
    log->add(log->downloaded, n + "->" + dir);
    return dir + "/" + n;
  }
  std::string SearchIndex() const override { return "thing"; }
  Result<summaryView> Summary(const Context&, const Client&, const std::string& n) const override {
    log->add(log->summaries, n);
    return summaryView{"", {{"Name", n}}, "{\n  \"name\": \"" + n + "\"\n}"};
  }
};

class fakeBags final : public Kind, public DrillDown, public NamedCreatable, public Deletable {
 public:
  explicit fakeBags(std::shared_ptr<Log> log) : log(std::move(log)) {}
  std::shared_ptr<Log> log;
  std::string Title() const override { return "Bags"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context&, const Client&) const override { return rowsOf({"red", "blue"}); }
  KindPtr Child(const std::string& n) const override { return std::make_shared<fakeItems>(n, std::vector<std::string>{}, log); }
  Result<CreateResult> CreateNamed(const Context&, const Client&, const std::string& n) const override {
    log->add(log->created, n);
    return CreateResult{n, ""};
  }
  Status Delete(const Context&, const Client&, const std::string& n) const override {
    log->add(log->deleted, n);
    return {};
  }
};

class fakePlain final : public Kind {
 public:
  std::string Title() const override { return "Plain"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context&, const Client&) const override { return rowsOf({"p1"}); }
};

// One client for every test; nothing here ever sends a request with it.
ClientPtr testClient() {
  static ClientPtr c = [] {
    auto pair = api::GenerateKeyPair();
    auto key = api::ParseKey(pair->PrivateKeyPEM);
    return ClientPtr(*api::NewClient("http://127.0.0.1:9", "acme", "alice", *key));
  }();
  return c;
}

// The event loop, in the test's hands, over the explorer's model.
struct Driver : zarn::testing::LoopDriver {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::unique_ptr<model> m;

  explicit Driver(std::vector<KindPtr> kinds = {}, bool withClient = true, std::string secret = "") {
    if (kinds.empty()) {
      kinds = {std::make_shared<fakeItems>("Things", std::vector<std::string>{"a", "b", "c"}, log, secret),
               std::make_shared<fakeBags>(log), std::make_shared<fakePlain>()};
    }
    Options o;
    for (std::string p : {"default", "other", "zbroken"}) {
      o.Profiles[p].ServerURL = "https://" + p + ".example:8443";
      o.Profiles[p].RawServerURL = "https://" + p + ".example:8443/organizations/acme";
    }
    o.NewClient = [](const config::Profile& p) -> Result<std::shared_ptr<api::Client>> {
      if (p.ServerURL.find("zbroken") != std::string::npos) return Fail(platform::errors::New("bad key"));
      return std::const_pointer_cast<api::Client>(testClient());
    };
    m = std::make_unique<model>(Context(), o, kinds, withClient ? testClient() : nullptr,
                                withClient ? "default" : "", false);
    target = m.get();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (size_t i : m->filteredRows()) out.push_back(m->rows[i].Name);
    return out;
  }
};

// Every transition of the explorer from a fresh start: the kinds menu (Things, Bags,
// Plain) with three profiles, or the profile picker.
TEST(ExploreModel, Transitions) {
  struct Case {
    const char* name;
    bool fromProfiles;
    std::vector<const char*> keys;
    screen want;
    std::function<void(Driver&)> check = nullptr;
    std::string typed = "";
    std::vector<const char*> after = {};
  };
  const std::vector<Case> cases = {
      {"profile picked", true, {"enter"}, screenKinds,
       [](Driver& d) {
         EXPECT_EQ(d.m->profileName, "default");
         EXPECT_EQ(d.m->serverHost, "default.example:8443");
       }},
      {"profile whose client fails", true, {"down", "down", "enter"}, screenProfiles,
       [](Driver& d) { EXPECT_EQ(d.m->listErr, "bad key"); }},
      {"kinds enter opens the list", false, {"enter"}, screenList,
       [](Driver& d) { EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b", "c"})); }},
      {"kinds s on a searchable type", false, {"s"}, screenSearch},
      {"kinds s on a type without search", false, {"down", "down", "s"}, screenKinds},
      {"kinds esc with several profiles", false, {"esc"}, screenProfiles},
      {"drill down", false, {"down", "enter", "enter"}, screenList,
       [](Driver& d) {
         EXPECT_EQ(d.m->stack.size(), 1u);
         EXPECT_EQ(d.m->breadcrumb(), "Bags › red");
       }},
      {"enter on a viewable type", false, {"enter", "down", "enter"}, screenDetail,
       [](Driver& d) {
         EXPECT_EQ(d.m->detailName, "b");
         EXPECT_NE(d.m->detail.View().find("\"name\": \"b\""), std::string::npos);
       }},
      {"enter on a type with neither", false, {"down", "down", "enter", "enter"}, screenList},
      {"esc on a top list", false, {"enter", "esc"}, screenKinds},
      {"esc one level up keeps rows and cursor", false, {"down", "enter", "down", "enter", "esc"}, screenList,
       [](Driver& d) {
         EXPECT_TRUE(d.m->stack.empty());
         EXPECT_EQ(d.m->cursor, 1);
         EXPECT_EQ(d.m->breadcrumb(), "Bags");
       }},
      {": on the list keeps the list", false, {"enter", "down", ":"}, screenKinds,
       [](Driver& d) { EXPECT_EQ(d.m->rows.size(), 3u); }},
      {"e on the list", false, {"enter", "e"}, screenEditor, [](Driver& d) { EXPECT_EQ(d.m->editName, "a"); }},
      {"e on the detail", false, {"enter", "enter", "e"}, screenEditor},
      {"n on a creatable type", false, {"enter", "n"}, screenEditor,
       [](Driver& d) { EXPECT_EQ(d.m->editKind, editActionCreate); }},
      {"n on a named-creatable type", false, {"down", "enter", "n"}, screenName,
       [](Driver& d) { EXPECT_EQ(d.m->namePrompt, "New Bag name"); }},
      {"n on a type with neither", false, {"down", "down", "enter", "n"}, screenList},
      {"D on the list", false, {"enter", "D"}, screenName,
       [](Driver& d) {
         EXPECT_EQ(d.m->namePrompt, "Download a to directory");
         EXPECT_EQ(d.m->nameInput.Value(), ".");
       }},
      {"D on the detail", false, {"enter", "enter", "D"}, screenName},
      {"d on the list", false, {"enter", "d"}, screenConfirm,
       [](Driver& d) { EXPECT_EQ(d.m->confirmPrompt, "Delete a? (y/N)"); }},
      {"d on the detail", false, {"enter", "enter", "d"}, screenConfirm},
      {"esc on the detail", false, {"enter", "enter", "esc"}, screenList},
      {"editor aborted returns where it began", false, {"enter", "enter", "e", "esc"}, screenDetail,
       [](Driver& d) { EXPECT_TRUE(d.log->saved.empty()); }},
      {"editor committed saves", false, {"enter", "e", "ctrl+d"}, screenList,
       [](Driver& d) {
         EXPECT_EQ(d.log->saved, std::vector<std::string>{"a"});
         EXPECT_EQ(d.m->status, "Updated a");
       }},
      {"editor keeps q and ctrl+c", false, {"enter", "e", "q"}, screenEditor,
       [](Driver& d) { EXPECT_FALSE(d.quit); }},
      {"confirm y", false, {"enter", "down", "d", "y"}, screenList,
       [](Driver& d) {
         EXPECT_EQ(d.log->deleted, std::vector<std::string>{"b"});
         EXPECT_EQ(d.m->status, "Deleted b");
       }},
      {"confirm Y", false, {"enter", "d", "Y"}, screenList,
       [](Driver& d) { EXPECT_EQ(d.log->deleted, std::vector<std::string>{"a"}); }},
      {"confirm n returns where it began", false, {"enter", "enter", "d", "n"}, screenDetail,
       [](Driver& d) { EXPECT_TRUE(d.log->deleted.empty()); }},
      {"confirm enter cancels", false, {"enter", "d", "enter"}, screenList,
       [](Driver& d) { EXPECT_TRUE(d.log->deleted.empty()); }},
      {"confirm q cancels and does not quit", false, {"enter", "d", "q"}, screenList,
       [](Driver& d) {
         EXPECT_FALSE(d.quit);
         EXPECT_TRUE(d.log->deleted.empty());
       }},
      {"name prompt enter", false, {"down", "enter", "n"}, screenList,
       [](Driver& d) {
         EXPECT_EQ(d.log->created, std::vector<std::string>{"green"});
         EXPECT_EQ(d.m->status, "Created green");
       },
       "  green ", {"enter"}},
      {"name prompt empty does nothing", false, {"down", "enter", "n", "enter"}, screenList,
       [](Driver& d) { EXPECT_TRUE(d.log->created.empty()); }},
      {"name prompt esc", false, {"enter", "enter", "D", "esc"}, screenDetail,
       [](Driver& d) { EXPECT_TRUE(d.log->downloaded.empty()); }},
      {"download prompt cleared still uses .", false, {"enter", "D", "backspace", "enter"}, screenList,
       [](Driver& d) {
         EXPECT_EQ(d.log->downloaded, std::vector<std::string>{"a->."});
         EXPECT_EQ(d.m->status, "Downloaded a to ./a");
       }},
      {"search tab", false, {"s", "tab"}, screenSearchIndex,
       [](Driver& d) { EXPECT_EQ(d.m->searchKinds.size(), 1u); }},
      {"search esc returns where it began", false, {"enter", "s", "esc"}, screenList},
      {"search esc from the menu", false, {"s", "esc"}, screenKinds},
      {"search q is typed", false, {"s", "q"}, screenSearch,
       [](Driver& d) {
         EXPECT_FALSE(d.quit);
         EXPECT_EQ(d.m->searchInput.Value(), "q");
       }},
      {"search index enter", false, {"s", "tab", "enter"}, screenSearch},
      {"search index esc", false, {"s", "tab", "esc"}, screenSearch},
      {"q on the list quits", false, {"enter", "q"}, screenList, [](Driver& d) { EXPECT_TRUE(d.quit); }},
      {"ctrl+c on the name prompt quits", false, {"down", "enter", "n", "ctrl+c"}, screenName,
       [](Driver& d) { EXPECT_TRUE(d.quit); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d({}, !c.fromProfiles);
    // Client construction runs; the server-version query it starts is left waiting.
    d.hold = c.fromProfiles;
    for (const char* k : c.keys) {
      d.deliver(KeyFromString(k));
      if (d.hold && !d.held.empty()) d.step();
    }
    d.type(c.typed);
    for (const char* k : c.after) d.deliver(KeyFromString(k));
    EXPECT_EQ(d.m->scr, c.want);
    if (c.check) c.check(d);
  }
}

TEST(ExploreModel, SecretShowsTheOneTimePanelThenTheReloadedList) {
  Driver d({}, true, "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----");
  d.keys({"enter", "n", "ctrl+d"});
  ASSERT_EQ(d.m->scr, screenResult);
  EXPECT_EQ(d.m->resultTitle, "Created made");
  EXPECT_EQ(d.m->resultBody,
            "One-time private key — copy it now, it will not be shown again:\n\n"
            "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----");
  EXPECT_TRUE(d.m->status.empty());
  EXPECT_NE(d.m->View().find("abc"), std::string::npos);
  d.keys({"x"});
  EXPECT_EQ(d.m->scr, screenList);
  EXPECT_FALSE(d.m->loading);
  EXPECT_EQ(d.m->rows.size(), 3u);
}

// A type whose own form cannot be built: the JSON editor opens instead, with the error shown.
class brokenForm final : public Kind, public Creatable, public CustomForm {
 public:
  std::string Title() const override { return "Forms"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context&, const Client&) const override { return rowsOf({"f"}); }
  Result<CreateResult> Create(const Context&, const Client&, const std::string&) const override {
    return CreateResult{"f2", ""};
  }
  std::string NewTemplate() const override { return "{\n  \"name\": \"f2\"\n}"; }
  Result<std::unique_ptr<subEditor>> NewForm(editAction, const std::string&) const override {
    return Fail(platform::errors::New("form unavailable"));
  }
};

TEST(ExploreModel, AFormThatCannotBeBuiltFallsBackToTheJSONEditor) {
  Driver d({std::make_shared<brokenForm>()});
  d.size(80, 24);
  d.keys({"enter", "n"});
  ASSERT_EQ(d.m->scr, screenEditor);
  EXPECT_EQ(d.m->listErr, "form unavailable");
  EXPECT_NE(platform::tui::StripAnsi(d.m->View()).find("\"name\": \"f2\""), std::string::npos) << d.m->View();
  d.keys({"ctrl+d"});
  EXPECT_EQ(d.m->status, "Created f2");
}

TEST(ExploreModel, OneProfileEscOnTheMenuStays) {
  Driver d;
  d.m->opts.Profiles.erase("other");
  d.m->opts.Profiles.erase("zbroken");
  d.m->profileNames = {"default"};
  d.keys({"esc"});
  EXPECT_EQ(d.m->scr, screenKinds);
  EXPECT_EQ(d.m->View().find("profiles"), std::string::npos);
}

TEST(ExploreModel, StaleListAndSearchAnswersAreDropped) {
  Driver d;
  d.hold = true;
  d.keys({"enter"});  // Things, answer held
  d.keys({":", "down", "enter"});  // Bags, answer held
  ASSERT_EQ(d.held.size(), 2u);
  auto things = std::move(d.held.front());
  d.held.pop_front();
  d.step();  // Bags arrives first
  EXPECT_EQ(d.names(), (std::vector<std::string>{"red", "blue"}));
  d.deliver(things());  // the older Things answer comes late
  EXPECT_EQ(d.names(), (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(d.m->breadcrumb(), "Bags");

  // Two searches: only the later one applies.
  d.keys({"esc", "s", "enter"});
  int first = d.m->reqID;
  d.keys({":", "s"});
  d.type("name:b*");
  d.keys({"enter"});
  int second = d.m->reqID;
  ASSERT_NE(first, second);
  KindPtr things2 = d.m->kinds[0];
  d.deliver(searchLoadedMsg{second, "thing", "name:b*", things2, {"b"}, {}});
  d.deliver(searchLoadedMsg{first, "thing", "*:*", things2, {"a", "b", "c"}, {}});
  EXPECT_TRUE(d.m->searchActive);
  EXPECT_EQ(d.m->searchQuery, "name:b*");
  // and the list load the search started is dropped once a newer request goes out
  d.deliver(listLoadedMsg{d.m->reqID - 1, rowsOf({"zzz"}), {}});
  EXPECT_TRUE(d.m->rows.empty());
}

TEST(ExploreModel, SearchAppliesToTheFullListAndEscClearsIt) {
  Driver d;
  d.size(100, 30);
  d.hold = true;
  d.keys({"enter"});
  d.step();
  d.keys({"s", "enter"});  // empty query
  ASSERT_EQ(d.held.size(), 1u);
  KindPtr things = d.m->kinds[0];
  d.deliver(searchLoadedMsg{d.m->reqID, "thing", "*:*", things, {"a", "c", "gone"}, {}});
  EXPECT_TRUE(d.m->loading);
  d.held.pop_front();  // the search request itself is never sent
  d.step();            // the full list the search narrows
  EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "c"}));
  std::string v = d.m->View();
  EXPECT_NE(v.find("🔍 thing: *:*  (2)"), std::string::npos) << v;
  EXPECT_NE(v.find("esc clear search"), std::string::npos);
  d.keys({"down", "esc"});
  EXPECT_FALSE(d.m->searchActive);
  EXPECT_EQ(d.m->cursor, 0);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.m->scr, screenList);
}

TEST(ExploreModel, SearchInADrillDownUsesItsOwnIndexUnlessAnotherIsPicked) {
  Driver d;
  d.keys({"down", "enter", "enter", "s"});  // Bags › red
  ASSERT_EQ(d.m->scr, screenSearch);
  EXPECT_EQ(searchIndexOf(d.m->searchKind.get()), "thing");  // the child's fake index
  EXPECT_EQ(d.m->searchKind->Title(), "red");
  d.keys({"tab", "enter"});
  EXPECT_EQ(d.m->searchKind->Title(), "Things");
}

TEST(ExploreModel, FilterNarrowsLoadedRowsWithoutCaseAndEscRestores) {
  Driver d({std::make_shared<fakeItems>("Nodes", std::vector<std::string>{"web01", "Web02", "db01", "WEBBY"},
                                        std::make_shared<Log>())});
  d.keys({"enter", "G", "/"});
  d.type("WEB");
  EXPECT_TRUE(d.m->filtering);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"web01", "Web02", "WEBBY"}));
  EXPECT_EQ(d.m->cursor, 2);  // clamped from the fourth row
  d.type("B");
  EXPECT_EQ(d.names(), std::vector<std::string>{"WEBBY"});
  d.keys({"backspace"});  // widening brings rows back
  EXPECT_EQ(d.names(), (std::vector<std::string>{"web01", "Web02", "WEBBY"}));
  // a reload under the same filter is filtered afresh
  d.deliver(listLoadedMsg{d.m->reqID, rowsOf({"db01", "web03"}), {}});
  EXPECT_EQ(d.names(), std::vector<std::string>{"web03"});
  EXPECT_NE(d.m->View().find("web03"), std::string::npos);
  d.deliver(listLoadedMsg{d.m->reqID, rowsOf({"web01", "Web02", "db01", "WEBBY"}), {}});
  d.keys({"esc"});
  EXPECT_FALSE(d.m->filtering);
  EXPECT_EQ(d.names().size(), 4u);
  EXPECT_EQ(d.m->cursor, 0);
  d.keys({"/"});
  d.type(" DB ");
  d.keys({"enter"});
  EXPECT_FALSE(d.m->filtering);
  EXPECT_EQ(d.names(), std::vector<std::string>{"db01"});
  d.keys({"q"});  // no longer typing into the filter
  EXPECT_TRUE(d.quit);
}

TEST(ExploreModel, SummaryWaitsForTheCursorToRest) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; i++) many.push_back(fmt::format("n{:02}", i));
  auto log = std::make_shared<Log>();
  Driver d({std::make_shared<fakeItems>("Nodes", many, log)});
  d.keys({"enter"});
  for (int i = 0; i < 10; i++) {
    d.advance(std::chrono::milliseconds(50));
    d.keys({"down"});
  }
  EXPECT_TRUE(log->summaries.empty());
  d.advance(std::chrono::milliseconds(199));
  EXPECT_TRUE(log->summaries.empty());
  d.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(log->summaries, std::vector<std::string>{"n10"});

  // back over a row for less than 200 ms and onto a cached one: no fetch
  d.keys({"up"});
  d.advance(std::chrono::milliseconds(100));
  d.keys({"down"});
  d.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(log->summaries, std::vector<std::string>{"n10"});

  // the detail view and the editor reuse the cached JSON
  d.keys({"enter"});
  EXPECT_EQ(d.m->scr, screenDetail);
  EXPECT_NE(d.m->detail.View().find("n10"), std::string::npos);

  // After a save the old summary is gone: the next edit is not seeded with the old object.
  d.keys({"esc", "e", "ctrl+d"});
  EXPECT_EQ(d.m->status, "Updated n10");
  EXPECT_TRUE(d.m->summaryCache.empty());
  d.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(log->summaries, (std::vector<std::string>{"n10", "n10"}));
}

TEST(ExploreModel, LateSummaryErrorOnlyShowsForTheSelectedRow) {
  Driver d;
  d.keys({"enter"});
  d.deliver(summaryLoadedMsg{"b", {}, platform::errors::New("boom")});
  EXPECT_TRUE(d.m->summaryErr.empty());
  d.deliver(summaryLoadedMsg{"a", {}, platform::errors::New("boom")});
  EXPECT_EQ(d.m->summaryErr, "boom");
}

TEST(ExploreModel, FailuresStayInTheStatusLine) {
  Driver d;
  d.size(100, 30);
  d.keys({"enter"});
  d.deliver(mutationDoneMsg{"Deleted", "a", "", platform::errors::New("forbidden")});
  EXPECT_EQ(d.m->scr, screenList);
  EXPECT_EQ(d.m->rows.size(), 3u);  // no reload, list as it was
  d.m->status = "Saved";
  std::string v = d.m->View();
  EXPECT_NE(v.find("✗ forbidden"), std::string::npos);
  EXPECT_EQ(v.find("✓ Saved"), std::string::npos);
  d.m->listErr.clear();
  EXPECT_NE(d.m->View().find("✓ Saved"), std::string::npos);

  d.deliver(listLoadedMsg{d.m->reqID, {}, platform::errors::New("server gone")});
  v = d.m->View();
  EXPECT_NE(v.find("✗ server gone"), std::string::npos);
  EXPECT_NE(v.find("  NAME"), std::string::npos);  // the empty table keeps its headers
}

// ---- screens ----

std::vector<std::string> lines(const std::string& view) { return platform::tui::SplitLines(view); }

TEST(ExploreView, FrameFillsTheWindowExactly) {
  Driver d;
  for (auto [w, h] : {std::pair{80, 24}, std::pair{73, 12}, std::pair{40, 10}}) {
    d.size(w, h);
    for (screen s : {screenKinds, screenList}) {
      if (s == screenList) d.keys({"enter"});
      auto ls = lines(d.m->View());
      ASSERT_EQ(static_cast<int>(ls.size()), h) << w << "x" << h;
      for (const auto& l : ls) EXPECT_EQ(platform::tui::StringWidth(l), w) << l;
      EXPECT_EQ(ls.front().rfind("╭", 0), 0u);
      d.keys({":"});
    }
  }
}

TEST(ExploreView, Texts) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    int width;
    std::vector<std::string> has;
    std::vector<std::string> hasNot = {};
  };
  const std::vector<Case> cases = {
      {"kinds menu", {}, 100, {"zarn explore  [default]", "Object types", "▶ Things", "  Bags",
                               "↑/↓ move   ↵ open   s search   esc profiles   q quit", "default.example:8443"}},
      {"profiles", {"esc"}, 100, {"Select a profile", "▶ default", "  zbroken", "↑/↓ move   ↵ select   q quit"}},
      {"empty drill-down", {"down", "enter", "enter"}, 100, {"Bags › red", "No bags › red found."}},
      {"plain type hints", {"down", "down", "enter"}, 100, {"↵ view   / filter   : kinds   esc back   q quit"}},
      {"full type hints", {"enter"}, 160,
       {"↵ view   / filter   s search   : kinds   e edit   n new   d delete   D download   esc back   q quit"}},
      {"drill-down hints", {"down", "enter"}, 100, {"↵ open   / filter   : kinds   n new   d delete   esc back"}},
      {"summary pane at 74 columns", {"enter"}, 74, {"│ a", "Loading…"}},
      {"no summary pane at 73 columns", {"enter"}, 73, {"▶ a"}, {"│ a", "Loading…"}},
      {"detail", {"enter", "enter"}, 160,
       {"Things › a", "↑/↓ scroll   e edit   n new   d delete   D download   esc back   q quit"}},
      {"confirm", {"enter", "d"}, 100, {"Delete a? (y/N)", "y yes   n no"}},
      {"name prompt", {"enter", "D"}, 100, {"Download a to directory", "› .", "↵ confirm   esc cancel"}},
      {"search", {"enter", "s"}, 100,
       {"Search Things", "name:web* AND hulo_environment:prod…", "↵ search   tab change index   esc cancel"}},
      {"search index", {"s", "tab"}, 100, {"Search which type?", "▶ Things", "↑/↓ move   ↵ select   esc back"}},
      {"filter", {"enter", "/"}, 100, {"/filter…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.size(c.width, 24);
    for (const char* k : c.keys) d.deliver(KeyFromString(k));
    std::string v = platform::tui::StripAnsi(d.m->View());
    for (const auto& s : c.has) EXPECT_NE(v.find(s), std::string::npos) << s << "\n" << v;
    for (const auto& s : c.hasNot) EXPECT_EQ(v.find(s), std::string::npos) << s << "\n" << v;
  }
}

TEST(ExploreView, BeforeTheFirstSizeThereIsNoBorder) {
  Driver d;
  std::string v = d.m->View();
  EXPECT_EQ(v.rfind("zarn explore\n\nObject types\n", 0), 0u) << v;
  EXPECT_EQ(v.find("╭"), std::string::npos);
}

TEST(ExploreView, LongListsShowAWindowAroundTheCursor) {
  std::vector<std::string> many;
  for (int i = 0; i < 10000; i++) many.push_back(fmt::format("node{:05}", i));
  Driver d({std::make_shared<fakeItems>("Nodes", many, std::make_shared<Log>())});
  d.size(100, 30);
  d.keys({"enter"});
  d.m->cursor = 5000;
  std::string v = d.m->View();
  int V = 30 - 9 - 1;
  EXPECT_NE(v.find("▶ node05000"), std::string::npos);
  EXPECT_NE(v.find(fmt::format("node{:05}", 5000 - V / 2)), std::string::npos);
  EXPECT_EQ(v.find(fmt::format("node{:05}", 5000 - V / 2 - 1)), std::string::npos);
  d.keys({"G"});
  v = d.m->View();
  EXPECT_NE(v.find("▶ node09999"), std::string::npos);
  EXPECT_NE(v.find(fmt::format("node{:05}", 10000 - V)), std::string::npos);
  EXPECT_EQ(v.find(fmt::format("node{:05}", 10000 - V - 1)), std::string::npos);
}

}  // namespace
}  // namespace zarn::cli::explore
