/*
 * Turns each kind of server record into a browsable kind for the explore command: rows to list,
 * JSON to read or edit, and a short summary. Registry builds the top-level kinds; List gives rows
 * whose Name is the key handed back to Describe, Summary, Save or Delete, and Child opens a nested
 * kind bound to that name. Simple records share one template class filled with callbacks, while
 * groups, data bags, cookbooks and policies have classes of their own. The kinds keep no
 * connection or cached records: context and client arrive with each call, and failures travel back
 * as Result or Status.
 */
#include "cli/explore/kinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "cli/jsoneditor/jsoneditor.h"
#include "cli/nodeedit/nodeedit.h"
#include "platform/json/json.h"

namespace zarn::cli::explore {

using api::Value;
using Clock = std::chrono::system_clock;

// ---- text rules ----

std::string list(const std::vector<std::string>& items, int limit) {
  // A dash stands for an empty list, so a summary field is never left bare.
  if (items.empty()) return "—";
  size_t n = items.size();
  // A limit of zero or less means no limit, and testing that first keeps a negative value from
  // being cast to a huge unsigned one. With 10 items and a limit of 8, shown is 8 and the text
  // ends in ", +2 more"; with 8 items nothing is appended.
  size_t shown = (limit <= 0 || static_cast<size_t>(limit) >= n) ? n : static_cast<size_t>(limit);
  std::string out;
  for (size_t i = 0; i < shown; i++) out += (i ? ", " : "") + items[i];
  if (shown < n) out += fmt::format(", +{} more", n - shown);
  return out;
}

// Text made up of whitespace counts as missing and becomes a dash. Anything else comes back
// unchanged, with its leading and trailing spaces. The lambda takes unsigned char because
// std::isspace is undefined for negative char values, which bytes of UTF-8 text can be.
std::string blank(std::string_view s) {
  bool content = std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
  return content ? std::string(s) : "—";
}

// Takes now as an argument so that the result depends on the inputs alone. Units are whole and
// rounded down: 59 gives "59s ago", 90 gives "1m ago", 7199 gives "1h ago" and 86400 gives "1d
// ago".
std::string relativeTime(Clock::time_point now, double seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here along with zero and negative values.
  if (!(seconds > 0)) return "never";
  auto whole = static_cast<int64_t>(std::trunc(seconds));
  auto at = Clock::time_point(std::chrono::seconds(whole));
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  // A timestamp ahead of now makes d negative, so clock skew between machines reads as "just now"
  // and not as a negative age.
  if (d < 1) return "just now";
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  // Days have to be tested before the hours fallback below; otherwise two days would read "48h
  // ago".
  if (d >= 86400) return fmt::format("{}d ago", d / 86400);
  return fmt::format("{}h ago", d / 3600);
}

// Builds one-column rows from a listing and drops the URLs. In a Row the first member is the key
// that later calls receive, and the second holds the cells, which must match the kind's Columns in
// number and order.
std::vector<Row> nameRows(const api::NameURLs& listing) {
  std::vector<Row> rows;
  rows.reserve(listing.size());
  for (const auto& [name, url] : listing) rows.push_back(Row{name, {name}});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Name < b.Name; });
  return rows;
}

namespace {

std::string count(size_t n) { return std::to_string(n); }

// Encodes a record as indented JSON. The JSON library reports trouble by throwing, so the
// exception is caught here and turned into an error Result, which is how the callers in this code
// expect failures.
template <typename T>
Result<std::string> indent(const T& v) {
  try {
    return platform::json::MarshalIndent(platform::json::ToJSON(v));
  } catch (const std::exception& e) {
    return Failf("encode: {}", e.what());
  }
}

// Converts a client call's Outcome to a Result so that ZARN_TRY can unwrap it. The error is
// checked first, and the value is moved out only on success, which is why the argument has to be
// an rvalue.
template <typename T>
Result<T> outcome(api::Outcome<T>&& o) {
  if (o.err) return Fail(o.err);
  return std::move(o.value);
}
// The counterpart of outcome for calls that return no value, mainly the Delete methods: an error
// is passed on and success becomes an empty Status.
Status done(api::Outcome<api::Nothing>&& o) {
  if (o.err) return Fail(o.err);
  return {};
}

// Puts the title, the fields and the full record as JSON into one view. If encoding fails the
// whole summary fails, even though the fields were already worked out.
template <typename T>
Result<summaryView> summarize(const T& rec, std::string title, std::vector<summaryField> fields) {
  auto json = indent(rec);
  if (!json) return Fail(json.error());
  return summaryView{std::move(title), std::move(fields), std::move(*json)};
}

// ---- the JSON editor and the node form as hosted editors ----

class jsonEditorAdapter final : public subEditor {
 public:
  explicit jsonEditorAdapter(jsoneditor::Model m) : m_(std::move(m)) {}
  bool Aborted() const override { return m_.Aborted(); }
  std::string Committed() const override { return m_.Committed(); }
  bool Finished() const override { return m_.Finished(); }
  Cmd Init() override { return m_.Init(); }
  void SetSize(int w, int h) override { m_.SetSize(w, h); }
  Cmd Update(const Msg& msg) override { return m_.Update(msg); }
  std::string View() const override { return m_.View(); }

 private:
  jsoneditor::Model m_;
};

// Does the same for the node form. The one difference is Committed: the form's result is optional,
// and an absent one is reported as an empty string to fit the interface.
class nodeFormAdapter final : public subEditor {
 public:
  explicit nodeFormAdapter(nodeedit::Model m) : m_(std::move(m)) {}
  bool Aborted() const override { return m_.Aborted(); }
  std::string Committed() const override { return m_.Committed().value_or(""); }
  bool Finished() const override { return m_.Finished(); }
  Cmd Init() override { return m_.Init(); }
  void SetSize(int w, int h) override { m_.SetSize(w, h); }
  Cmd Update(const Msg& msg) override { return m_.Update(msg); }
  std::string View() const override { return m_.View(); }

 private:
  nodeedit::Model m_;
};

}  // namespace

// The callback passed to the editor accepts whatever text it is given, so it adds no check of its
// own. Text is decoded in the Save and Create methods below, and that is where malformed JSON or a
// wrong shape is reported.
std::unique_ptr<subEditor> newJSONEditor(std::string_view bytes) {
  return std::make_unique<jsonEditorAdapter>(
      jsoneditor::Model::New(bytes, [](std::string_view) -> Status { return {}; }));
}

// A create action starts a fresh form and ignores bytes; other actions load the form from bytes as
// node JSON. Either way a failure to build the model is returned before an adapter exists.
Result<std::unique_ptr<subEditor>> newNodeForm(editAction action, std::string_view bytes) {
  auto m = action == editActionCreate ? nodeedit::Model::NewCreate() : nodeedit::Model::NewFromJSON(bytes);
  if (!m) return Fail(m.error());
  return std::unique_ptr<subEditor>(std::make_unique<nodeFormAdapter>(std::move(*m)));
}

// ---- summaries ----

std::string nodeTitle(const api::Node& n) {
  std::string platform = n.Automatic.GetString({"platform"});
  if (platform.empty()) return n.Name;
  std::string version = n.Automatic.GetString({"platform_version"});
  if (version.empty()) return fmt::format("{} - {}", n.Name, platform);
  return fmt::format("{} - {} {}", n.Name, platform, version);
}

std::vector<summaryField> nodeFields(const api::Node& n, Clock::time_point now) {
  std::string scan = "never";
  // The attribute may be absent or hold another type, so it is read as a double only after
  // is_number confirms it. In other cases the field stays "never", the same word relativeTime
  // gives for a zero time.
  if (const Value* t = n.Automatic.Find({"vuma_time"}); t && t->is_number()) scan = relativeTime(now, t->get<double>());
  return {
      {"Environment", blank(n.Environment)},
      {"Policy Group", blank(n.PolicyGroup)},
      {"Run List", list(n.RunList)},
      {"Client Version", blank(n.Automatic.GetString({"hulo_packages", "hulo", "version"}))},
      {"Last Scan", scan},
  };
}

// Builds the descriptive fields shared by the summary of one cookbook version and the summary of a
// whole cookbook, so both show them in the same order.
std::vector<summaryField> cookbookIdentity(const api::Cookbook& cb) {
  const auto& m = cb.Metadata;
  std::vector<std::string> deps;
  for (const auto& [name, constraint] : m.Dependencies) {  // a sorted map
    // The constraint ">= 0.0.0" admits every version, so it is left out as noise. A dependency on
    // apt with that constraint shows as "apt", while one with "~> 2.0" shows as "apt ~> 2.0". The
    // list call below shows at most six: eight dependencies end in ", +2 more".
    deps.push_back(constraint.empty() || constraint == ">= 0.0.0" ? name : name + " " + constraint);
  }
  return {
      {"Description", blank(m.Description)},   {"Maintainer", blank(m.Maintainer)},
      {"Maintainer email", blank(m.MaintainerEmail)}, {"License", blank(m.License)},
      {"Source URL", blank(m.SourceURL)},       {"Issues URL", blank(m.IssuesURL)},
      {"Dependencies", list(deps, 6)},
  };
}

// Data bag items have no fixed schema, so the summary describes their shape. The count covers
// every top-level key, "id" included, while at most eight names are listed: ten keys give "10" and
// a list ending in ", +2 more".
std::vector<summaryField> itemFields(const Value& item) {
  std::string id = "—";
  std::vector<std::string> keys;
  // A value that is not an object skips this block and yields a dash, a count of 0 and a dash. An
  // id that is missing or not a string also stays a dash.
  if (item.is_object()) {
    auto it = item.find("id");
    if (it != item.end() && it->is_string()) id = blank(it->get<std::string>());
    for (auto m = item.begin(); m != item.end(); ++m) keys.push_back(m.key());
  }
  std::sort(keys.begin(), keys.end());
  return {{"ID", id}, {"Keys", count(keys.size())}, {"Top Keys", list(keys, 8)}};
}

namespace {

// ---- the generic record type ----

template <typename T>
class editorKind final : public Kind,
                         public Editable,
                         public Creatable,
                         public Deletable,
                         public Searchable,
                         public Summarizable,
                         public CustomForm {
 public:
  std::string title;
  std::vector<std::string> columns;
  std::function<api::Outcome<api::NameURLs>(const Context&, const Client&)> listFn;
  // Optional: when it is empty, List falls back to nameRows. Rows it returns are sorted by Name
  // afterwards, so an order chosen inside the callback is not kept.
  std::function<std::vector<Row>(const api::NameURLs&)> rowsFn;
  std::function<api::Outcome<T>(const Context&, const Client&, const std::string&)> getFn;
  std::function<Result<CreateResult>(const Context&, const Client&, const T&)> createFn;
  std::function<Status(const Context&, const Client&, const T&)> updateFn;
  std::function<Status(const Context&, const Client&, const std::string&)> deleteFn;
  // Optional, like titleFn: without them a summary has no fields or an empty title but still
  // carries the record's JSON. It receives the context and client because some fields need a
  // further request, as with the user type.
  std::function<std::vector<summaryField>(const Context&, const Client&, const T&)> summaryFn;
  std::function<std::string(const T&)> titleFn;
  std::function<Result<std::unique_ptr<subEditor>>(editAction, const std::string&)> formFn;
  std::function<std::string()> template_;
  std::string searchIndex;

  std::string Title() const override { return title; }
  std::vector<std::string> Columns() const override {
    return columns.empty() ? std::vector<std::string>{"NAME"} : columns;
  }
  std::string SearchIndex() const override { return searchIndex; }

  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    auto listed = listFn(ctx, c);
    if (listed.err) return Fail(listed.err);
    if (!rowsFn) return nameRows(listed.value);
    auto rows = rowsFn(listed.value);
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Name < b.Name; });
    return rows;
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(rec, outcome(getFn(ctx, c, name)));
    return indent(rec);
  }
  // The text is decoded into T before anything is sent, so a parse error reaches the user without
  // a request to the server.
  Status Save(const Context& ctx, const Client& c, const std::string&, const std::string& bytes) const override {
    auto rec = platform::json::Decode<T>(bytes);
    if (!rec) return Failf("parse edited {}: {}", title, rec.error());
    return updateFn(ctx, c, *rec);
  }
  Result<CreateResult> Create(const Context& ctx, const Client& c, const std::string& bytes) const override {
    auto rec = platform::json::Decode<T>(bytes);
    if (!rec) return Failf("parse new {}: {}", title, rec.error());
    return createFn(ctx, c, *rec);
  }
  std::string NewTemplate() const override { return template_(); }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return deleteFn(ctx, c, name);
  }
  // Success with a null pointer means that the kind has no form of its own, so a caller must test
  // the pointer as well as the Result. Of the factories below, nodesKind is the one that sets
  // formFn.
  Result<std::unique_ptr<subEditor>> NewForm(editAction action, const std::string& bytes) const override {
    if (formFn) return formFn(action, bytes);
    return std::unique_ptr<subEditor>();
  }
  // Fetches the record again by name and does not reuse anything from the listing, which holds
  // names and URLs but no record fields.
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(rec, outcome(getFn(ctx, c, name)));
    return summarize(rec, titleFn ? titleFn(rec) : std::string(),
                     summaryFn ? summaryFn(ctx, c, rec) : std::vector<summaryField>{});
  }
};

std::string templateOf(const Value& v) { return platform::json::MarshalIndent(v); }

// useService wires a record kind to one service of the client: listing, reading, updating and
// deleting go through it, and creating does too, keeping the record's own name (kinds whose
// server picks the name or hands back a key set their own createFn).
template <typename T, auto Service>
void useService(editorKind<T>& k) {
  k.listFn = [](const Context& ctx, const Client& c) { return (c.*Service).List(ctx); };
  k.getFn = [](const Context& ctx, const Client& c, const std::string& n) { return (c.*Service).Get(ctx, n); };
  k.updateFn = [](const Context& ctx, const Client& c, const T& rec) -> Status {
    if (auto o = (c.*Service).Update(ctx, rec); o.err) return Fail(o.err);
    return {};
  };
  k.deleteFn = [](const Context& ctx, const Client& c, const std::string& n) { return done((c.*Service).Delete(ctx, n)); };
  // The default createFn is compiled only for records whose Name converts to a string. For other
  // types it stays empty, and the factory has to supply one.
  if constexpr (requires(const T& rec) { std::string(rec.Name); }) {
    k.createFn = [](const Context& ctx, const Client& c, const T& rec) -> Result<CreateResult> {
      if (auto o = (c.*Service).Create(ctx, rec); o.err) return Fail(o.err);
      // The second member carries a private key when creation yields one, as for clients and
      // users. Here there is none, so it is empty.
      return CreateResult{rec.Name, ""};
    };
  }
}

KindPtr nodesKind() {
  auto k = std::make_shared<editorKind<api::Node>>();
  useService<api::Node, &Client::Nodes>(*k);
  k->title = "Nodes";
  // The clock is read inside the callback, so the scan age is measured anew for each summary and
  // not from the moment the kind was built.
  k->summaryFn = [](const Context&, const Client&, const api::Node& n) { return nodeFields(n, Clock::now()); };
  k->titleFn = nodeTitle;
  k->formFn = [](editAction a, const std::string& bytes) { return newNodeForm(a, bytes); };
  k->template_ = [] {
    Value v = Value::object();
    v["name"] = "new-node";
    v["hulo_environment"] = "_default";
    // An explicit empty array makes the field appear in the template as a list, ready to be filled
    // in.
    v["run_list"] = Value::array();
    return templateOf(v);
  };
  k->searchIndex = "node";
  return k;
}

KindPtr rolesKind() {
  auto k = std::make_shared<editorKind<api::Role>>();
  useService<api::Role, &Client::Roles>(*k);
  k->title = "Roles";
  k->summaryFn = [](const Context&, const Client&, const api::Role& r) {
    return std::vector<summaryField>{{"Description", blank(r.Description)},
                                     {"Run List", list(r.RunList)},
                                     {"Env Run Lists", count(r.EnvRunLists.size())}};
  };
  k->template_ = [] {
    Value v = Value::object();
    v["name"] = "new-role";
    v["description"] = "";
    v["run_list"] = Value::array();
    return templateOf(v);
  };
  k->searchIndex = "role";
  return k;
}

KindPtr environmentsKind() {
  auto k = std::make_shared<editorKind<api::Environment>>();
  useService<api::Environment, &Client::Environments>(*k);
  k->title = "Environments";
  k->summaryFn = [](const Context&, const Client&, const api::Environment& e) {
    return std::vector<summaryField>{{"Description", blank(e.Description)},
                                     {"Cookbook Constraints", count(e.CookbookVersions.size())}};
  };
  k->template_ = [] {
    Value v = Value::object();
    v["name"] = "new-environment";
    v["description"] = "";
    return templateOf(v);
  };
  k->searchIndex = "environment";
  return k;
}

KindPtr clientsKind() {
  auto k = std::make_shared<editorKind<api::APIClient>>();
  useService<api::APIClient, &Client::Clients>(*k);
  k->title = "Clients";
  // Replaces the createFn from useService because the response carries a private key that has to
  // reach the caller. The name in the response wins; if it is empty, the name that was submitted
  // is used.
  k->createFn = [](const Context& ctx, const Client& c, const api::APIClient& a) -> Result<CreateResult> {
    auto o = c.Clients.Create(ctx, a);
    if (o.err) return Fail(o.err);
    return CreateResult{o.value.Name.empty() ? a.Name : o.value.Name, o.value.HuloKey.PrivateKey};
  };
  k->summaryFn = [](const Context&, const Client&, const api::APIClient& a) {
    // The key field says only whether a key is present. Going through blank makes a key of nothing
    // but whitespace count as "not set".
    return std::vector<summaryField>{{"Type", a.Validator ? "Validator" : "Regular"},
                                     {"Public Key", blank(a.PublicKey) == "—" ? "not set" : "set"}};
  };
  k->template_ = [] {
    Value v = Value::object();
    v["name"] = "new-client";
    v["validator"] = false;
    return templateOf(v);
  };
  k->searchIndex = "client";
  return k;
}

// Derives a label from the name and the members of the "admins" group. The name "pivotal" is
// settled without a request; other names cost one group lookup per summary. Only the group's own
// Users are searched, so membership through a nested group does not show as "Administrator".
std::string userType(const Context& ctx, const Client& c, const std::string& name) {
  if (name == "pivotal") return "Superuser";
  auto admins = c.Groups.Get(ctx, "admins");
  // A failed lookup, for instance for lack of permission, costs just this one label; the rest of
  // the user's summary is still shown.
  if (admins.err) return "Unknown";
  const auto& users = admins.value.Users;
  return std::find(users.begin(), users.end(), name) != users.end() ? "Administrator" : "User";
}

KindPtr usersKind() {
  auto k = std::make_shared<editorKind<api::User>>();
  useService<api::User, &Client::Users>(*k);
  k->title = "Users";
  // Users are keyed by UserName, so the result takes the name from the submitted record and only
  // the private key from the response.
  k->createFn = [](const Context& ctx, const Client& c, const api::User& u) -> Result<CreateResult> {
    auto o = c.Users.Create(ctx, u);
    if (o.err) return Fail(o.err);
    return CreateResult{u.UserName, o.value.HuloKey.PrivateKey};
  };
  k->summaryFn = [](const Context& ctx, const Client& c, const api::User& u) {
    return std::vector<summaryField>{{"Type", userType(ctx, c, u.UserName)},
                                     {"Display Name", blank(u.DisplayName)},
                                     {"Email", blank(u.Email)},
                                     {"First Name", blank(u.FirstName)},
                                     {"Last Name", blank(u.LastName)}};
  };
  k->template_ = [] {
    Value v = Value::object();
    v["username"] = "new-user";
    v["display_name"] = "New User";
    v["email"] = "new-user@example.com";
    v["first_name"] = "New";
    v["last_name"] = "User";
    v["password"] = "replace-this-now";
    v["create_key"] = true;
    return templateOf(v);
  };
  return k;
}

// ---- groups ----

class groupKind final : public Kind, public Editable, public NamedCreatable, public Deletable, public Summarizable {
 public:
  std::string Title() const override { return "Groups"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.Groups.List(ctx)));
    return nameRows(l);
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(g, outcome(c.Groups.Get(ctx, name)));
    return indent(g);
  }
  Status Save(const Context& ctx, const Client& c, const std::string& name, const std::string& bytes) const override {
    auto g = platform::json::Decode<api::Group>(bytes);
    if (!g) return Failf("parse edited group: {}", g.error());
    g->Name = name;  // renaming in the editor has no effect
    // Both name fields are forced to the name of the opened row, so the update goes to that group
    // whatever the edited text says in either field.
    g->GroupName = name;
    if (auto o = c.Groups.Update(ctx, *g); o.err) return Fail(o.err);
    return {};
  }
  Result<CreateResult> CreateNamed(const Context& ctx, const Client& c, const std::string& name) const override {
    if (auto o = c.Groups.Create(ctx, name); o.err) return Fail(o.err);
    return CreateResult{name, ""};
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.Groups.Delete(ctx, name));
  }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(g, outcome(c.Groups.Get(ctx, name)));
    return summarize(g, "",
                     {{"Users", count(g.Users.size())},
                      {"Clients", count(g.Clients.size())},
                      {"Nested Groups", count(g.Groups.size())}});
  }
};

// ---- data bags and their items ----

class dataBagItemsKind final : public Kind,
                               public Editable,
                               public Creatable,
                               public Deletable,
                               public Searchable,
                               public Summarizable {
 public:
  explicit dataBagItemsKind(std::string bag) : bag(std::move(bag)) {}
  std::string bag;

  std::string Title() const override { return bag; }
  std::vector<std::string> Columns() const override { return {"ID"}; }
  std::string SearchIndex() const override { return bag; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.DataBags.Items(bag).List(ctx)));
    return nameRows(l);
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(item, outcome(c.DataBags.Items(bag).Get(ctx, name)));
    return indent(item);
  }
  Status Save(const Context& ctx, const Client& c, const std::string&, const std::string& bytes) const override {
    auto item = parseItem(bytes);
    if (!item) return Failf("parse edited data bag item: {}", item.error());
    if (auto o = c.DataBags.Items(bag).Update(ctx, *item); o.err) return Fail(o.err);
    return {};
  }
  Result<CreateResult> Create(const Context& ctx, const Client& c, const std::string& bytes) const override {
    auto item = parseItem(bytes);
    if (!item) return Failf("parse new data bag item: {}", item.error());
    if (auto o = c.DataBags.Items(bag).Create(ctx, *item); o.err) return Fail(o.err);
    // The new row's name comes from the submitted item, not from the response. An id that is
    // missing or not a string gives an empty name; the type is checked first because
    // get<std::string> throws on other types.
    auto id = item->find("id");
    return CreateResult{id != item->end() && id->is_string() ? id->get<std::string>() : "", ""};
  }
  std::string NewTemplate() const override {
    Value v = Value::object();
    v["id"] = "new-item";
    return templateOf(v);
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.DataBags.Items(bag).Delete(ctx, name));
  }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(item, outcome(c.DataBags.Items(bag).Get(ctx, name)));
    return summarize(item, "", itemFields(item));
  }

 private:
  // Shared by Save and Create, which add their own prefix to its error. Valid JSON is not enough:
  // "[1]" parses but is refused here, before a request is made.
  static Result<Value> parseItem(const std::string& bytes) {
    ZARN_TRY(v, platform::json::Parse(bytes));
    if (!v.is_object()) return Fail(platform::errors::New("a data bag item is a JSON object"));
    return v;
  }
};

// A bag is a container with no editable body, so it offers neither Describe nor Save; its contents
// are reached through Child. The item count in the summary comes from listing the bag, and the
// JSON shown is that listing.
class dataBagKind final : public Kind, public NamedCreatable, public Deletable, public DrillDown, public Summarizable {
 public:
  std::string Title() const override { return "Data Bags"; }
  std::vector<std::string> Columns() const override { return {"NAME"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.DataBags.List(ctx)));
    return nameRows(l);
  }
  Result<CreateResult> CreateNamed(const Context& ctx, const Client& c, const std::string& name) const override {
    if (auto o = c.DataBags.Create(ctx, name); o.err) return Fail(o.err);
    return CreateResult{name, ""};
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.DataBags.Delete(ctx, name));
  }
  KindPtr Child(const std::string& name) const override { return std::make_shared<dataBagItemsKind>(name); }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(items, outcome(c.DataBags.Items(name).List(ctx)));
    return summarize(items, "", {{"Items", count(items.size())}});
  }
};

// ---- cookbooks and their versions ----

class cookbookVersionsKind final : public Kind,
                                   public Viewable,
                                   public Deletable,
                                   public Downloadable,
                                   public Summarizable {
 public:
  explicit cookbookVersionsKind(std::string name) : name(std::move(name)) {}
  std::string name;

  std::string Title() const override { return name; }
  std::vector<std::string> Columns() const override { return {"VERSION"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(entry, outcome(c.Cookbooks.GetVersions(ctx, name, "all")));
    std::vector<Row> rows;  // in the server's order
    // The order is left alone on purpose: sorting as text would put "10.0.0" before "9.0.0".
    for (const auto& v : entry.Versions) rows.push_back(Row{v.Version, {v.Version}});
    return rows;
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& version) const override {
    ZARN_TRY(cb, outcome(c.Cookbooks.Get(ctx, name, version)));
    return indent(cb);
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& version) const override {
    return done(c.Cookbooks.Delete(ctx, name, version));
  }
  Result<std::string> Download(const Context& ctx, const Client& c, const std::string& version,
                               const std::string& dir) const override {
    // An error leaves the method here. On success the result is the directory the caller passed
    // in, not a path to a particular file.
    ZARN_CHECK(c.Cookbooks.Download(ctx, name, version, dir));
    return dir;
  }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& version) const override {
    ZARN_TRY(cb, outcome(c.Cookbooks.Get(ctx, name, version)));
    // The version in the record is preferred, with the requested one as a fallback when the record
    // leaves it empty.
    std::vector<summaryField> f{{"Version", blank(cb.Version.empty() ? version : cb.Version)}};
    // The vector returned by cookbookIdentity lives until the loop ends, so its fields can be
    // moved out. They are copies of the metadata, which leaves cb whole for the file count and the
    // JSON below.
    for (auto& id : cookbookIdentity(cb)) f.push_back(std::move(id));
    f.push_back({"Files", count(cb.AllFiles().size())});
    return summarize(cb, "", std::move(f));
  }
};

class cookbookKind final : public Kind, public DrillDown, public Summarizable {
 public:
  std::string Title() const override { return "Cookbooks"; }
  std::vector<std::string> Columns() const override { return {"NAME", "VERSIONS"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.Cookbooks.ListVersions(ctx, "all")));
    std::vector<Row> rows;
    // The second cell is the number of versions the listing returned for that cookbook, which
    // fills the VERSIONS column.
    for (const auto& [name, entry] : l) rows.push_back(Row{name, {name, count(entry.Versions.size())}});
    return rows;  // the map is sorted by name
  }
  KindPtr Child(const std::string& name) const override { return std::make_shared<cookbookVersionsKind>(name); }
  // Needs two requests: one for the version list, then one for the full record of the version
  // taken as latest, whose metadata describes the cookbook as a whole.
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(entry, outcome(c.Cookbooks.GetVersions(ctx, name, "all")));
    // Takes the first entry as the latest, so it relies on the server listing the newest version
    // first. The emptiness test is needed because front() on an empty vector is undefined.
    std::string latest = entry.Versions.empty() ? "" : entry.Versions.front().Version;
    api::Cookbook cb;
    // With no versions there is nothing to fetch. The default-constructed cookbook then supplies
    // the fields and the JSON, and the summary shows "0" versions and a dash for the latest.
    if (!latest.empty()) {
      auto got = outcome(c.Cookbooks.Get(ctx, name, latest));
      if (!got) return Fail(got.error());
      cb = std::move(*got);
    }
    std::vector<summaryField> f{{"Versions", count(entry.Versions.size())}, {"Latest", blank(latest)}};
    for (auto& id : cookbookIdentity(cb)) f.push_back(std::move(id));
    return summarize(cb, "", std::move(f));
  }
};

// ---- policies, revisions, policy groups ----

class policyRevisionsKind final : public Kind, public Viewable, public Deletable, public Summarizable {
 public:
  explicit policyRevisionsKind(std::string policy) : policy(std::move(policy)) {}
  std::string policy;

  std::string Title() const override { return policy; }
  std::vector<std::string> Columns() const override { return {"REVISION"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(p, outcome(c.Policies.Get(ctx, policy)));
    std::vector<Row> rows;
    // The ids are the map's keys, so a single request for the policy is enough to list them; the
    // mapped values are not used.
    for (const auto& [id, v] : p.Revisions) rows.push_back(Row{id, {id}});
    return rows;  // sorted by the map
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& id) const override {
    ZARN_TRY(r, outcome(c.Policies.GetRevision(ctx, policy, id)));
    return indent(r);
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& id) const override {
    return done(c.Policies.DeleteRevision(ctx, policy, id));
  }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& id) const override {
    ZARN_TRY(r, outcome(c.Policies.GetRevision(ctx, policy, id)));
    return summarize(r, "", {{"Run List", list(r.RunList)}, {"Cookbook Locks", count(r.CookbookLocks.size())}});
  }
};

// Lists policies with their revision counts, both taken from one listing request. Delete here acts
// on the whole policy, whereas Delete in the child kind removes a single revision.
class policyKind final : public Kind, public Deletable, public DrillDown, public Summarizable {
 public:
  std::string Title() const override { return "Policies"; }
  std::vector<std::string> Columns() const override { return {"NAME", "REVISIONS"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.Policies.List(ctx)));
    std::vector<Row> rows;
    for (const auto& [name, e] : l) rows.push_back(Row{name, {name, count(e.Revisions.size())}});
    return rows;
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.Policies.Delete(ctx, name));
  }
  KindPtr Child(const std::string& name) const override { return std::make_shared<policyRevisionsKind>(name); }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(p, outcome(c.Policies.Get(ctx, name)));
    return summarize(p, "", {{"Revisions", count(p.Revisions.size())}});
  }
};

// Shows which revision of each policy a policy group uses. Rows are keyed by policy name, and the
// revision is only a displayed cell, so later calls identify an entry by group and policy name.
class pgPoliciesKind final : public Kind, public Viewable, public Deletable, public Summarizable {
 public:
  explicit pgPoliciesKind(std::string group) : group(std::move(group)) {}
  std::string group;

  std::string Title() const override { return group; }
  std::vector<std::string> Columns() const override { return {"POLICY", "REVISION"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(g, outcome(c.PolicyGroups.Get(ctx, group)));
    std::vector<Row> rows;
    for (const auto& [name, a] : g.Policies) rows.push_back(Row{name, {name, a.RevisionID}});
    return rows;
  }
  Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& name) const override {
    // The lookup goes through the group, so the JSON shown is for the policy as assigned there,
    // with no need to pass a revision id.
    ZARN_TRY(r, outcome(c.PolicyGroups.GetPolicy(ctx, group, name)));
    return indent(r);
  }
  // Only the assignment goes; the policy and its revisions stay.
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.PolicyGroups.DeletePolicy(ctx, group, name));
  }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(r, outcome(c.PolicyGroups.GetPolicy(ctx, group, name)));
    return summarize(r, "", {{"Revision", blank(r.RevisionID)}, {"Run List", list(r.RunList)}});
  }
};

// Lists policy groups with the number of policies assigned to each. Deleting a row removes the
// group itself; to drop a single assignment, open the group and delete the policy there.
class policyGroupKind final : public Kind, public Deletable, public DrillDown, public Summarizable {
 public:
  std::string Title() const override { return "Policy Groups"; }
  std::vector<std::string> Columns() const override { return {"NAME", "POLICIES"}; }
  Result<std::vector<Row>> List(const Context& ctx, const Client& c) const override {
    ZARN_TRY(l, outcome(c.PolicyGroups.List(ctx)));
    std::vector<Row> rows;
    for (const auto& [name, g] : l) rows.push_back(Row{name, {name, count(g.Policies.size())}});
    return rows;
  }
  Status Delete(const Context& ctx, const Client& c, const std::string& name) const override {
    return done(c.PolicyGroups.Delete(ctx, name));
  }
  KindPtr Child(const std::string& name) const override { return std::make_shared<pgPoliciesKind>(name); }
  Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const override {
    ZARN_TRY(g, outcome(c.PolicyGroups.Get(ctx, name)));
    return summarize(g, "", {{"Policies", count(g.Policies.size())}});
  }
};

}  // namespace

// Builds new kind objects on each call and returns them in a fixed order. A new top-level kind has
// to be added here to be part of the result. The kinds for items, versions, revisions and group
// policies are absent because each needs a parent's name, which Child supplies.
std::vector<KindPtr> Registry() {
  return {nodesKind(),
          rolesKind(),
          environmentsKind(),
          clientsKind(),
          std::make_shared<groupKind>(),
          usersKind(),
          std::make_shared<dataBagKind>(),
          std::make_shared<cookbookKind>(),
          std::make_shared<policyKind>(),
          std::make_shared<policyGroupKind>()};
}

}  // namespace zarn::cli::explore
