// The object types the explorer browses. The explorer itself knows nothing about server
// objects: a type implements Kind and whichever optional capabilities it supports, and
// the explorer asks for them at run time (As<Capability>).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"
#include "zarn-api/client.h"

namespace zarn::cli::explore {

using api::Context;
using platform::tui::Cmd;
using platform::tui::Msg;

// One list line: the object's identity and its cells.
struct Row {
  std::string Name;
  std::vector<std::string> Cells;
};

struct summaryField {
  std::string Label;
  std::string Value;
};

struct summaryView {
  std::string Title;  // the row name when empty
  std::vector<summaryField> Fields;
  std::string JSON;  // the whole object, also the seed of the detail view and the editor
};

struct CreateResult {
  std::string Name;
  std::string Secret;  // a one-time private key, when the server made one
};

enum editAction : int { editActionEdit = 0, editActionCreate = 1 };

// A full-screen editor hosted by the explorer.
class subEditor {
 public:
  virtual ~subEditor() = default;
  virtual bool Aborted() const = 0;
  virtual std::string Committed() const = 0;
  virtual bool Finished() const = 0;
  virtual Cmd Init() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// newJSONEditor is the JSON tree editor over bytes; it checks JSON syntax only.
std::unique_ptr<subEditor> newJSONEditor(std::string_view bytes);
// newNodeForm is the node form: a new node, or the node given as JSON.
Result<std::unique_ptr<subEditor>> newNodeForm(editAction action, std::string_view bytes);

using api::Client;

class Kind {
 public:
  virtual ~Kind() = default;
  virtual std::string Title() const = 0;
  virtual std::vector<std::string> Columns() const = 0;
  virtual Result<std::vector<Row>> List(const Context& ctx, const Client& c) const = 0;
};

struct Viewable {
  virtual ~Viewable() = default;
  virtual Result<std::string> Describe(const Context& ctx, const Client& c, const std::string& name) const = 0;
};
struct Editable : virtual Viewable {
  virtual Status Save(const Context& ctx, const Client& c, const std::string& name, const std::string& bytes) const = 0;
};
struct Creatable {
  virtual ~Creatable() = default;
  virtual Result<CreateResult> Create(const Context& ctx, const Client& c, const std::string& bytes) const = 0;
  virtual std::string NewTemplate() const = 0;
};
struct NamedCreatable {
  virtual ~NamedCreatable() = default;
  virtual Result<CreateResult> CreateNamed(const Context& ctx, const Client& c, const std::string& name) const = 0;
};
struct Deletable {
  virtual ~Deletable() = default;
  virtual Status Delete(const Context& ctx, const Client& c, const std::string& name) const = 0;
};
struct Downloadable {
  virtual ~Downloadable() = default;
  virtual Result<std::string> Download(const Context& ctx, const Client& c, const std::string& name,
                                       const std::string& dir) const = 0;
};
struct DrillDown {
  virtual ~DrillDown() = default;
  virtual std::shared_ptr<const Kind> Child(const std::string& name) const = 0;
};
struct Searchable {
  virtual ~Searchable() = default;
  virtual std::string SearchIndex() const = 0;
};
struct Summarizable {
  virtual ~Summarizable() = default;
  virtual Result<summaryView> Summary(const Context& ctx, const Client& c, const std::string& name) const = 0;
};
struct CustomForm {
  virtual ~CustomForm() = default;
  // No editor and no error: the explorer uses the JSON editor.
  virtual Result<std::unique_ptr<subEditor>> NewForm(editAction action, const std::string& bytes) const = 0;
};

template <typename Cap>
const Cap* As(const Kind* k) {
  return dynamic_cast<const Cap*>(k);
}

// searchIndexOf is the index a type searches, "" when it cannot be searched.
inline std::string searchIndexOf(const Kind* k) {
  auto* s = As<Searchable>(k);
  return s ? s->SearchIndex() : std::string();
}

using KindPtr = std::shared_ptr<const Kind>;

// Registry is the ten top-level types in menu order.
std::vector<KindPtr> Registry();

// ---- text rules ----

// list joins items with ", "; past limit (when positive) it ends with ", +N more".
std::string list(const std::vector<std::string>& items, int limit = 0);
// blank shows white-space-only text as "—".
std::string blank(std::string_view s);
// relativeTime: "never", "just now", "5s ago", "3m ago", "2h ago", "4d ago".
std::string relativeTime(std::chrono::system_clock::time_point now, double seconds);

// Name rows: one row per listing key, sorted.
std::vector<Row> nameRows(const api::NameURLs& listing);

// nodeTitle: name, "name - platform" or "name - platform version".
std::string nodeTitle(const api::Node& n);
// nodeFields are the node's summary fields at time now.
std::vector<summaryField> nodeFields(const api::Node& n, std::chrono::system_clock::time_point now);
// cookbookIdentity are the seven identity fields of a cookbook version.
std::vector<summaryField> cookbookIdentity(const api::Cookbook& cb);
// itemFields are a data bag item's summary fields.
std::vector<summaryField> itemFields(const api::Value& item);

}  // namespace zarn::cli::explore
