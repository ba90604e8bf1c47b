// The node form: one-line fields for name (new nodes only), environment, policy group and
// policy name, a run list with one entry per line, and an embedded JSON tree editor for the
// normal, default and override attributes. Automatic attributes are carried over as they
// are. It runs inside another interface or on its own through Run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/jsoneditor/jsoneditor.h"
#include "cli/nodeedit/node.h"
#include "platform/errors/errors.h"
#include "platform/tui/msg.h"
#include "platform/tui/program.h"
#include "platform/tui/textarea.h"
#include "platform/tui/textinput.h"

namespace zarn::cli::nodeedit {

using platform::tui::Cmd;
using platform::tui::Msg;

enum focus : int {
  focusName = 0,
  focusEnvironment = 1,
  focusPolicyGroup = 2,
  focusPolicyName = 3,
  focusRunList = 4,
  focusAttributes = 5,
};

// The attribute document: exactly the three editable levels.
struct attrBags {
  platform::json::Value normal;
  platform::json::Value default_;
  platform::json::Value override_;
  ZARN_JSON_FIELDS(platform::json::F("normal", &attrBags::normal), platform::json::F("default", &attrBags::default_),
                   platform::json::F("override", &attrBags::override_))
};

// signature is what the change test compares: everything but the name, keys sorted.
std::string signature(const Node& n);
// parseRunList reads the run-list text: one item per line, an optional leading "-".
std::vector<std::string> parseRunList(std::string_view text);

class Model : public platform::tui::Model {
 public:
  // New edits an existing node; NewCreate starts an empty one.
  static Result<Model> New(const Node& node);
  static Result<Model> NewCreate();
  // NewFromJSON edits the node given as JSON (read with the conventional reader).
  static Result<Model> NewFromJSON(std::string_view bytes);

  Cmd Init() override;
  void SetSize(int width, int height);
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  bool Finished() const { return finished_; }
  bool Aborted() const { return aborted_; }
  // Committed is the compact JSON of the saved node, or nothing before a save.
  std::optional<std::string> Committed() const;
  const std::optional<Node>& result() const { return result_; }
  bool changed() const { return changed_; }

  focus focused() const { return focus_; }
  bool dived() const { return dived_; }
  const std::string& errMsg() const { return errMsg_; }

 private:
  explicit Model(jsoneditor::Model attrs);

  Cmd setFocus(int f);
  Cmd dive();
  Cmd save();
  platform::tui::TextInput* input(int f);
  std::string label(int f, const std::string& text) const;
  std::string hints() const;

  std::string name_;
  std::optional<Node> orig_;
  bool creating_ = false;
  platform::tui::TextInput nameInput_, env_, policyGroup_, policyName_;
  platform::tui::TextArea runList_;
  jsoneditor::Model attrs_;
  focus firstFocus_ = focusEnvironment;
  focus focus_ = focusEnvironment;
  bool dived_ = false;
  std::string errMsg_;
  std::optional<Node> result_;
  bool changed_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  int width_ = 0;
  int height_ = 0;
};

struct EditResult {
  Node node;
  bool changed = false;
};

// Run edits one existing node full-screen.
Result<EditResult> Run(const Node& node);

}  // namespace zarn::cli::nodeedit
