// zarn explore: a full-screen browser and editor for one server. One state record (model)
// owned by the event loop; update and view are pure functions of it, and every server call
// is a background command that answers with one message.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/config/config.h"
#include "cli/explore/kinds.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/tui/binding.h"
#include "platform/tui/key.h"
#include "platform/tui/msg.h"
#include "platform/tui/program.h"
#include "platform/tui/style.h"
#include "platform/tui/textinput.h"
#include "platform/tui/viewport.h"

namespace zarn::cli::explore {

using ClientPtr = std::shared_ptr<const api::Client>;
using NewClientFunc = std::function<Result<std::shared_ptr<api::Client>>(const config::Profile&)>;

struct Options {
  std::map<std::string, config::Profile> Profiles;
  std::string Preselected;
  NewClientFunc NewClient;  // the profile's client constructor when empty
  platform::io::Reader* Stdin = nullptr;
  platform::io::Writer* Stdout = nullptr;
  platform::io::Writer* Stderr = nullptr;
};

// Run checks the terminal and the profiles, then runs the explorer until it quits.
Status Run(const Context& ctx, Options opts);

// ---- messages of the background commands ----

struct clientReadyMsg {
  std::string name;
  ClientPtr client;
  Error err;
};
struct listLoadedMsg {
  int reqID = 0;
  std::vector<Row> rows;
  Error err;
};
struct detailLoadedMsg {
  int reqID = 0;
  std::string name, body;
  Error err;
};
struct editSeedMsg {
  int reqID = 0;
  std::string name, json;
  Error err;
};
struct mutationDoneMsg {
  std::string verb, name, secret;
  Error err;
};
struct summaryTickMsg {
  int id = 0;
  std::string name;
};
struct summaryLoadedMsg {
  std::string name;
  summaryView view;
  Error err;
};
struct searchLoadedMsg {
  int reqID = 0;
  std::string index, query;
  KindPtr kind;
  std::set<std::string> names;
  Error err;
};
struct downloadDoneMsg {
  std::string name, path;
  Error err;
};
struct serverInfoMsg {
  std::string version;
};

enum screen : int {
  screenProfiles = 0,
  screenKinds = 1,
  screenList = 2,
  screenDetail = 3,
  screenEditor = 4,
  screenConfirm = 5,
  screenName = 6,
  screenResult = 7,
  screenSearch = 8,
  screenSearchIndex = 9,
};

struct navFrame {
  KindPtr kind;
  std::vector<Row> rows;
  int cursor = 0;
};

using platform::tui::Binding;
using platform::tui::Style;

struct keyMap {
  Binding Up{{"up", "k"}, {"↑/k", "up"}};
  Binding Down{{"down", "j"}, {"↓/j", "down"}};
  Binding Home{{"home", "g"}, {"g", "top"}};
  Binding End{{"end", "G"}, {"G", "bottom"}};
  Binding Filter{{"/"}, {"/", "filter"}};
  Binding Search{{"s"}, {"s", "search"}};
  Binding Enter{{"enter"}, {"↵", "open"}};
  Binding Esc{{"esc"}, {"esc", "back"}};
  Binding Kinds{{":"}, {":", "kinds"}};
  Binding Edit{{"e"}, {"e", "edit"}};
  Binding New{{"n"}, {"n", "new"}};
  Binding Delete{{"d"}, {"d", "delete"}};
  Binding Download{{"D"}, {"D", "download"}};
  Binding Quit{{"q", "ctrl+c"}, {"q", "quit"}};
};

struct styles {
  Style Title, Crumb, ListItem, ListCursor, Header, Body, Footer, HelpKey, HelpDesc, Error, Status, Warn, ServerInfo,
      Rule;
};
// newStyles: the explorer's colours, or plain text when color is off.
styles newStyles(bool color);

// The explorer's state. The fields are public: update and view are its only writers and
// readers, and tests look at them directly.
class model final : public platform::tui::Model {
 public:
  // A model on screenKinds when client is set, else on screenProfiles.
  model(Context ctx, Options opts, std::vector<KindPtr> kinds, ClientPtr client, std::string profileName,
        bool color);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // Rows after the search and the filter, as indexes into rows. Remembered until the rows,
  // the search or the filter text change.
  const std::vector<size_t>& filteredRows() const;
  const Row* selectedRow() const;
  std::string breadcrumb() const;

  Context ctx;
  Options opts;
  ClientPtr client;
  std::string profileName;
  std::string serverHost;
  std::string serverVersion;
  screen scr = screenProfiles;
  int width = 0, height = 0;
  std::vector<std::string> profileNames;
  int profileCursor = 0;
  std::vector<KindPtr> kinds;
  int kindCursor = 0;
  std::vector<navFrame> stack;
  KindPtr cur;
  std::vector<Row> rows;
  uint64_t rowsGen = 0;  // bumped whenever rows or the search's names change
  int cursor = 0;
  bool loading = false;
  std::string listErr;
  bool filtering = false;
  platform::tui::TextInput filter;
  bool searchActive = false;
  std::string searchIndex, searchQuery;
  std::set<std::string> searchNames;
  platform::tui::TextInput searchInput;
  KindPtr searchKind;
  std::vector<KindPtr> searchKinds;
  int searchKindCur = 0;
  std::map<std::string, summaryView> summaryCache;
  std::string summaryErr;
  int debounceID = 0;
  platform::tui::Viewport detail;
  bool detailReady = false;
  std::string detailName, detailErr;
  std::unique_ptr<subEditor> editor;
  editAction editKind = editActionEdit;
  std::string editName;
  screen returnTo = screenList;
  std::string confirmPrompt;
  std::function<Cmd()> pending;
  std::string namePrompt;
  platform::tui::TextInput nameInput;
  std::function<Cmd(const std::string&)> nameAction;
  std::string resultTitle, resultBody;
  int reqID = 0;
  std::string status;
  styles st;
  keyMap keys;
  bool colorJSON = false;

 private:
  Cmd updateKey(const platform::tui::KeyMsg& k);
  Cmd profilesKey(const platform::tui::KeyMsg& k);
  Cmd kindsKey(const platform::tui::KeyMsg& k);
  Cmd listKey(const platform::tui::KeyMsg& k);
  Cmd filterKey(const platform::tui::KeyMsg& k);
  Cmd detailKey(const platform::tui::KeyMsg& k);
  Cmd editorMsg(const Msg& msg);
  Cmd confirmKey(const platform::tui::KeyMsg& k);
  Cmd nameKey(const platform::tui::KeyMsg& k);
  Cmd searchKey(const platform::tui::KeyMsg& k);
  Cmd searchIndexKey(const platform::tui::KeyMsg& k);
  void resize(int w, int h);

  Cmd openList(KindPtr kind);
  Cmd loadList();
  Cmd scheduleSummary();
  Cmd enter();
  Cmd goBack();
  void clearSearch();
  void showListAfresh();
  Cmd startSearch(KindPtr kind);
  Cmd runSearch();
  Cmd startEdit(const std::string& name);
  Cmd openEditor(editAction action, const std::string& name, const std::string& bytes);
  Cmd startCreate();
  Cmd startDelete(const std::string& name);
  Cmd startDownload(const std::string& name);
  Cmd openNamePrompt(std::string prompt, std::string value, std::function<Cmd(const std::string&)> action);
  Cmd serverVersionQuery() const;
  void setDetailBody(const std::string& body);
  void clampCursor();

  std::string frame(const std::string& title, const std::string& body, const std::string& hints) const;
  std::string hints(const std::vector<platform::tui::HelpText>& h) const;
  std::string actionHints() const;
  std::string menuLine(const std::string& text, bool on) const;
  std::string listBody() const;
  std::string listContent() const;
  std::string table(const std::vector<size_t>& shown) const;
  std::string summaryContent() const;
  std::string viewBody(std::string& title, std::string& hintLine) const;

  struct filterMemo {
    bool valid = false;
    uint64_t gen = 0;
    bool search = false;
    std::string needle;
    std::vector<std::string> lowered;  // the row names in lower case, built on first use
    std::vector<size_t> idx;
    std::vector<size_t> widths;  // of the table's columns over idx; empty until drawn
  };
  mutable filterMemo memo_;
};

// hostOf is the host (and port) of a server URL, "" when there is none.
std::string hostOf(const std::string& url);

}  // namespace zarn::cli::explore
