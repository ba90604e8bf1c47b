// zarn vendry explore: a full-screen browser of the community cookbook site. One state
// record (model) owned by the event loop; every site call is a background command that
// answers with one message, and late answers are dropped by request id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/tui/binding.h"
#include "platform/tui/key.h"
#include "platform/tui/msg.h"
#include "platform/tui/program.h"
#include "platform/tui/style.h"
#include "platform/tui/textinput.h"
#include "platform/tui/viewport.h"
#include "zarn-vendry-api/client.h"

namespace zarn::cli::vendry::explore {

using api::Context;
using platform::tui::Binding;
using platform::tui::Cmd;
using platform::tui::Msg;
using platform::tui::Style;
using vendry_api::Cookbook;
using vendry_api::Page;

// ErrCookbookNotFound replaces the site's not-found answer for one cookbook.
extern const Error ErrCookbookNotFound;

// What the browser asks of the site.
class apiClient {
 public:
  virtual ~apiClient() = default;
  virtual Result<Page> List(const Context& ctx, int64_t start, int64_t items, const std::string& order,
                            const std::string& user) const = 0;
  virtual Result<Page> Search(const Context& ctx, const std::string& query, int64_t start, int64_t items) const = 0;
  virtual Result<Cookbook> Get(const Context& ctx, const std::string& name) const = 0;
};
using ClientPtr = std::shared_ptr<const apiClient>;

// realClient asks the site through the community-site library.
class realClient final : public apiClient {
 public:
  explicit realClient(std::shared_ptr<vendry_api::Client> c) : c_(std::move(c)) {}
  Result<Page> List(const Context& ctx, int64_t start, int64_t items, const std::string& order,
                    const std::string& user) const override;
  Result<Page> Search(const Context& ctx, const std::string& query, int64_t start, int64_t items) const override;
  Result<Cookbook> Get(const Context& ctx, const std::string& name) const override;

 private:
  std::shared_ptr<vendry_api::Client> c_;
};

// InstallFunc puts a cookbook from the site onto the Zarn Server; "" is the latest version.
// It gives the version installed.
using InstallFunc = std::function<Result<std::string>(const Context&, const std::string& name, const std::string& version)>;
// OpenFunc hands a page's address to the system's browser.
using OpenFunc = std::function<Status(const std::string& url)>;

struct BrowseOptions {
  std::string Site;  // the public site when empty
  platform::io::Reader* Stdin = nullptr;
  platform::io::Writer* Stdout = nullptr;
  platform::io::Writer* Stderr = nullptr;
  InstallFunc Install;  // absent: installing is refused on screen
};

// Run checks the terminal, then browses the site until the user quits.
Status Run(const Context& ctx, BrowseOptions opts);

// openInBrowser checks that url is a web address and opens it with the system's handler.
Status openInBrowser(const std::string& url);
// validateLink refuses what is not an http or https address with a host.
Status validateLink(const std::string& url);

// ---- state ----

enum viewID : int { viewBrowse = 0, viewDetail = 1 };
enum listMode : int { modeList = 0, modeSearch = 1 };
enum sortOrder : int { sortDownloads = 0, sortUpdated = 1, sortAlpha = 2 };
enum detailTarget : int { targetPreview = 0, targetDetail = 1 };

// orderParam is the site's order parameter of a sort ("" for the site's own order).
std::string orderParam(sortOrder s);

struct cookbooksLoadedMsg {
  int reqID = 0;
  listMode mode = modeList;
  sortOrder sort = sortDownloads;
  std::string query;
  bool append = false;
  Page page;
  Error err;
};
struct cookbookDetailMsg {
  int reqID = 0;
  std::string name;
  Cookbook cookbook;
  Error err;
  detailTarget target = targetPreview;
};
struct debounceTickMsg {
  int reqID = 0;
  std::string query;
};
struct previewTickMsg {
  int reqID = 0;
  std::string name;
};
struct installDoneMsg {
  std::string name, version;
  Error err;
};
struct openDoneMsg {
  std::string url;
  Error err;
};

struct browseState {
  listMode mode = modeList;
  sortOrder sort = sortDownloads;
  std::string query;
  bool searchFocused = false;
  platform::tui::TextInput searchInput;
  std::vector<vendry_api::CookbookSummary> items;
  int cursor = 0;
  int64_t start = 0;      // of the last page received
  int64_t pageItems = 0;  // how many items that page held
  int64_t total = 0;
  bool hasMore = false;
  bool loading = false;
  bool loadingMore = false;
  bool previewBusy = false;
  int debounceID = 0;
  int previewID = 0;
  int listID = 0;  // the newest fresh load: older pages are superseded
  int moreID = 0;  // the "more" load in flight
  std::string lastErr;
  std::string previewLastErr;
  std::optional<Cookbook> preview;
  std::string previewName;
  std::map<std::string, Cookbook> previewCache;
  bool confirmInstall = false;
  std::string installName;
  bool installing = false;
  std::string installMsg;
  std::string installErr;
};

struct detailState {
  std::string name;
  std::optional<Cookbook> cookbook;
  platform::tui::Viewport viewport;
  bool loading = false;
  std::string err;
  bool ready = false;
};

struct keyMap {
  Binding Up{{"up", "k"}, {"↑/k", "move up"}};
  Binding Down{{"down", "j"}, {"↓/j", "move down"}};
  Binding PageUp{{"pgup", "ctrl+u"}, {"pgup", "jump up"}};
  Binding PageDown{{"pgdown", "ctrl+d"}, {"pgdn", "jump down"}};
  Binding Home{{"home", "g"}, {"g", "top"}};
  Binding End{{"end", "G"}, {"G", "bottom"}};
  Binding Search{{"/"}, {"/", "search"}};
  Binding Enter{{"enter"}, {"↵", "open"}};
  Binding Esc{{"esc"}, {"esc", "back"}};
  Binding SortDown{{"d"}, {"d", "downloads"}};
  Binding SortUpdate{{"u"}, {"u", "updated"}};
  Binding SortAlpha{{"a"}, {"a", "alpha"}};
  Binding Open{{"o"}, {"o", "open in browser"}};
  Binding Install{{"i"}, {"i", "install to server"}};
  Binding Quit{{"q", "ctrl+c"}, {"q", "quit"}};
};

struct styles {
  Style Title, Subtitle, SortBar, SortActive, SortDim, SearchLabel, SearchInput, ListItem, ListCursor, Maintainer,
      PreviewKey, PreviewBody, Footer, HelpKey, HelpDesc, Error, Status, Deprecated, Divider;
};
// newStyles: the browser's colours, or plain text when color is off.
styles newStyles(bool color);

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// The browser's state. Fields are public: update and view are its only writers and
// readers, and tests look at them directly.
class model final : public platform::tui::Model {
 public:
  model(Context ctx, ClientPtr client, std::string site, bool color);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // pageURL: the cookbook's own page when the site gave one, else its page on the site.
  std::string pageURL(const std::string& name) const;

  Context ctx;
  ClientPtr client;
  std::string site;
  viewID view = viewBrowse;
  int width = 0, height = 0;
  browseState browse;
  detailState detail;
  OpenFunc openInBrowser;
  std::string openErr;
  InstallFunc install;
  int reqID = 0;
  styles st;
  keyMap keys;
  SystemClock now;  // for "3 days ago"

 private:
  Cmd key(const platform::tui::KeyMsg& k);
  Cmd listKey(const platform::tui::KeyMsg& k);
  Cmd searchKey(const platform::tui::KeyMsg& k);
  Cmd confirmKey(const platform::tui::KeyMsg& k);
  Cmd detailKey(const platform::tui::KeyMsg& k);
  Cmd applyPage(const cookbooksLoadedMsg& m);
  Cmd applyCookbook(const cookbookDetailMsg& m);

  Cmd load(int64_t start, bool append);
  Cmd moveCursor(int delta);
  Cmd loadMore();
  Cmd schedulePreview();
  void clearPreview();
  void emptyItems();
  Cmd clearSearch();
  Cmd sortBy(sortOrder s);
  Cmd openDetail();
  Cmd openPage(const std::string& name);
  void rebuildDetail();
  void resize(int w, int h);

  std::string browseView() const;
  std::string detailView() const;
  std::string header(int W) const;
  std::string sortBar() const;
  std::string listPane(int L, int B) const;
  std::string row(const vendry_api::CookbookSummary& item, bool current, int L) const;
  std::string previewPane(int P, int B) const;
  std::string statusLine() const;
  std::string detailContent() const;
  std::string twoColumns(const std::string& k1, const std::string& v1, const std::string& k2, const std::string& v2,
                         int D) const;
  std::string hints(const std::vector<platform::tui::HelpText>& h) const;
  std::string field(const std::string& label, const std::string& value, int pad) const;
};

// ---- text ----

// clean makes site text safe to draw: control characters are escaped, line breaks and tabs
// become blanks.
std::string clean(std::string_view s);
std::string padRight(std::string_view text, int w);
std::string truncate(std::string_view text, int w);
std::string wrap(std::string_view text, int w);
std::string padBlock(std::string_view text, int w, int h);
std::string formatDownloads(int64_t n);
std::string formatRelativeTime(const vendry_api::Timestamp& t, std::chrono::system_clock::time_point now);

}  // namespace zarn::cli::vendry::explore
