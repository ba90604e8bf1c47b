/*
 * Edits one node record through a form and yields the edited copy with a flag telling whether it
 * differs. New or NewCreate fills the fields and an embedded JSON editor; Update then routes keys
 * by the focused part and by whether the user has dived into the run list or attributes. Ctrl-D
 * gathers the form in save, which either leaves an error on screen or stores the result and marks
 * the form finished, while Ctrl-C aborts at any depth. Run drives the model full-screen; another
 * interface can instead call Update itself and check Finished.
 */
#include "cli/nodeedit/nodeedit.h"

#include <algorithm>

#include "platform/errors/errors.h"
#include "platform/tui/cursor.h"
#include "platform/tui/key.h"
#include "platform/tui/style.h"
#include "platform/tui/terminal.h"
#include "platform/tui/width.h"

namespace zarn::cli::nodeedit {

namespace json = platform::json;
namespace tui = platform::tui;
using platform::errors::Errorf;

namespace {

const tui::Style kTitle = tui::Style().Bold().Foreground(213);
const tui::Style kDim = tui::Style().Foreground(244);  // the rule, unfocused labels and hints
const tui::Style kFocusedLabel = tui::Style().Bold().Foreground(213);
const tui::Style kError = tui::Style().Foreground(196);

// Put before run-list entries for display and on Enter. parseRunList trims it off again, so it
// does not reach the saved node.
constexpr std::string_view kEntryPrefix = "    - ";

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

// A level without a value is shown as an empty object, so the user has something to add members
// to.
std::string levelJSON(const api::Attributes& a) { return a.Tree().is_null() ? "{}" : json::Marshal(a.Tree()); }

// Makes an absent level equal to an empty one in signature. Without it, a node lacking a level
// would count as changed once the form had filled in {}.
json::Value orEmptyObject(const api::Attributes& a) { return a.Tree().is_null() ? json::Value::object() : a.Tree(); }

// Sorts object keys at every depth but keeps array order, which carries meaning: {"b":1,"a":[2,1]}
// becomes {"a":[2,1],"b":1}.
json::Value sortedCopy(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    json::Value out = json::Value::object();
    for (auto& k : keys) out[k] = sortedCopy(v.at(k));
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (auto& e : v) out.push_back(sortedCopy(e));
    return out;
  }
  return v;
}

// Decodes the attribute document strictly: three levels, each an object.
Result<attrBags> decodeAttrs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  attrBags bags;
  // Strict mode refuses members other than the three levels, so an added "automatic" is an error
  // rather than silently lost.
  if (auto st = json::FromJSON(*v, bags, json::Mode::Strict); !st) return Fail(st.error());
  // The levels are plain JSON values and would accept a number or array, so their type is checked
  // by hand. A null level passes.
  for (auto [name, level] : {std::pair{"normal", &bags.normal}, {"default", &bags.default_}, {"override", &bags.override_}}) {
    if (!level->is_null() && !level->is_object()) return Fail(json::detail::typeError(*level, "object", name));
  }
  return bags;
}

}  // namespace

// Run-list order is kept, so swapping two entries counts as a change, while reordering attribute
// keys does not.
std::string signature(const Node& n) {
  json::Value sig = json::Value::object();
  sig["environment"] = n.Environment;
  sig["policy_name"] = n.PolicyName;
  sig["policy_group"] = n.PolicyGroup;
  sig["run_list"] = json::ToJSON(n.RunList);
  sig["normal"] = orEmptyObject(n.Normal);
  sig["default"] = orEmptyObject(n.Default);
  sig["override"] = orEmptyObject(n.Override);
  sig["automatic"] = orEmptyObject(n.Automatic);
  return json::Marshal(sortedCopy(sig));
}

// Takes "  -  recipe[a::b]  " to "-  recipe[a::b]", then drops one dash and trims again to
// "recipe[a::b]". Blank lines and a lone dash add nothing.
std::vector<std::string> parseRunList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing newline start equals the text size. The last piece is then empty and adds
  // nothing, and the break ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string item = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!item.empty() && item[0] == '-') item = trim(std::string_view(item).substr(1));
    if (!item.empty()) out.push_back(std::move(item));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Model::Model(jsoneditor::Model attrs) : attrs_(std::move(attrs)) {
  for (auto* in : {&nameInput_, &env_, &policyGroup_, &policyName_}) in->Prompt = "";
  runList_.ShowLineNumbers = false;
  runList_.Prompt = "";
  runList_.SetHeight(4);
}

Result<Model> Model::New(const Node& node) {
  // Automatic attributes are left out of the editor's text, so they cannot be edited here; save
  // takes them from orig_.
  std::string seed = "{\"normal\":" + levelJSON(node.Normal) + ",\"default\":" + levelJSON(node.Default) +
                     ",\"override\":" + levelJSON(node.Override) + "}";
  // The editor's own check accepts everything, because decodeAttrs judges the whole document when
  // the form is saved.
  Model m(jsoneditor::Model::New(seed, [](std::string_view) -> Status { return {}; }));
  m.env_.Placeholder = "_default";
  m.env_.SetValue(node.Environment);
  m.policyGroup_.SetValue(node.PolicyGroup);
  m.policyName_.SetValue(node.PolicyName);
  std::string runList;
  for (size_t i = 0; i < node.RunList.size(); i++) {
    if (i) runList += "\n";
    runList += std::string(kEntryPrefix) + node.RunList[i];
  }
  m.runList_.SetValue(runList);
  m.name_ = node.Name;
  // Kept as the baseline for the change test and as the source of the automatic attributes.
  m.orig_ = node;
  m.firstFocus_ = focusEnvironment;
  m.setFocus(focusEnvironment);
  return m;
}

// Leaves orig_ empty, so code that reads it must test creating_ or orig_ first.
Result<Model> Model::NewCreate() {
  Model m(jsoneditor::Model::New(R"({"normal":{},"default":{},"override":{}})",
                                 [](std::string_view) -> Status { return {}; }));
  m.nameInput_.Placeholder = "new-node";
  m.env_.Placeholder = "_default";
  m.creating_ = true;
  m.firstFocus_ = focusName;
  m.setFocus(focusName);
  return m;
}

Result<Model> Model::NewFromJSON(std::string_view bytes) {
  auto node = json::Decode<Node>(bytes);
  if (!node) return Fail(node.error());
  return New(*node);
}

Cmd Model::Init() { return tui::Blink(); }

void Model::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  for (auto* in : {&nameInput_, &env_, &policyGroup_, &policyName_}) in->SetWidth(std::max(width - 16, 10));
  runList_.SetWidth(width);
  runList_.SetHeight(4);
  // The floor keeps a low window from giving a tiny or negative height: 15 rows give 3, not 1.
  attrs_.SetSize(width, std::max(height - 14, 3));
}

// Returns null for the run list and the attributes, which is how callers tell them from the
// one-line fields.
tui::TextInput* Model::input(int f) {
  switch (f) {
    case focusName: return &nameInput_;
    case focusEnvironment: return &env_;
    case focusPolicyGroup: return &policyGroup_;
    case focusPolicyName: return &policyName_;
    default: return nullptr;
  }
}

// Clamping to firstFocus_ keeps an existing node's name out of reach. A move also ends any dive.
// The run list and attributes get no keyboard focus here, since they take keys after dive.
Cmd Model::setFocus(int f) {
  f = std::clamp<int>(f, firstFocus_, focusAttributes);
  dived_ = false;
  for (auto* in : {&nameInput_, &env_, &policyGroup_, &policyName_}) in->Blur();
  runList_.Blur();
  focus_ = static_cast<focus>(f);
  if (auto* in = input(f)) return in->Focus();
  return {};
}

Cmd Model::dive() {
  dived_ = true;
  if (focus_ != focusRunList) return {};
  // An empty run list starts with one prefix so that typing begins an entry. If nothing is typed,
  // parseRunList drops it.
  if (trim(runList_.Value()).empty()) {
    runList_.SetValue(kEntryPrefix);
    runList_.CursorEnd();
  }
  return runList_.Focus();
}

Cmd Model::Update(const Msg& msg) {
  auto* k = msg.As<tui::KeyMsg>();
  if (!k) {
    if (auto* ws = msg.As<tui::WindowSizeMsg>()) SetSize(ws->width, ws->height);
    if (auto* in = input(focus_)) return in->Update(msg);
    if (focus_ == focusRunList) return runList_.Update(msg);
    return attrs_.Update(msg);
  }
  std::string s = k->String();
  // Ctrl-C and Ctrl-D are tested before dived_, so they act on the form even while an inner editor
  // is open.
  if (s == "ctrl+c") {
    finished_ = aborted_ = true;
    return {};
  }
  if (s == "ctrl+d") return save();
  if (!dived_) {
    if (s == "down") return setFocus(focus_ + 1);
    if (s == "up") return setFocus(focus_ - 1);
    if (s == "esc") {
      finished_ = aborted_ = true;
      return {};
    }
    // Enter is swallowed in a one-line field; other keys go to the field as text or cursor
    // movement.
    if (auto* in = input(focus_)) return s == "enter" ? Cmd() : in->Update(msg);
    if (s == "enter") return dive();
    return {};  // letters are not commands here
  }
  if (focus_ == focusRunList) {
    if (s == "esc") {
      dived_ = false;
      runList_.Blur();
      return {};
    }
    if (s == "enter") {
      runList_.InsertString("\n" + std::string(kEntryPrefix));
      return {};
    }
    return runList_.Update(msg);
  }
  // In the attributes: esc cancels the editor's own edit first, then leaves.
  bool editing = attrs_.state() == jsoneditor::stateInline || attrs_.state() == jsoneditor::stateBlock;
  if (s == "esc" && !editing) {
    dived_ = false;
    return {};
  }
  return attrs_.Update(msg);
}

// Builds a fresh node and stores it in result_ after the checks pass, so a failed save leaves the
// form open with its contents.
Cmd Model::save() {
  Node n;
  if (creating_) {
    n.Name = trim(nameInput_.Value());
    if (n.Name.empty()) {
      errMsg_ = "a node name is required";
      return setFocus(focusName);
    }
  } else {
    n.Name = name_;
  }
  // Unlike the name, these three are not trimmed: " blue " is saved with its spaces.
  n.Environment = env_.Value();
  n.PolicyName = policyName_.Value();
  n.PolicyGroup = policyGroup_.Value();
  n.RunList = parseRunList(runList_.Value());
  // An edit still open in the attribute editor is part of what the user saves: apply it
  // first, and stay in it when it does not parse.
  if (attrs_.state() == jsoneditor::stateInline || attrs_.state() == jsoneditor::stateBlock) {
    // The attribute editor applies an inline edit on Enter and a block edit on Ctrl-D, so it is
    // sent the key that fits its state.
    attrs_.Update(attrs_.state() == jsoneditor::stateInline ? tui::KeyMsg::Of(tui::KeyType::Enter)
                                                            : tui::KeyMsg::Ctrl('d'));
    // Still being in an edit means the text was refused. This path does not call setFocus, which
    // would clear dived_ and take the next keys away from the open edit.
    if (attrs_.state() != jsoneditor::stateNone) {
      errMsg_ = attrs_.errMsg();
      return {};
    }
  }
  auto bags = decodeAttrs(attrs_.Value());
  if (!bags) {
    errMsg_ = bags.error().message();
    return setFocus(focusAttributes);
  }
  n.Normal = std::move(bags->normal);
  n.Default = std::move(bags->default_);
  n.Override = std::move(bags->override_);
  if (orig_) n.Automatic = orig_->Automatic;
  errMsg_.clear();
  // creating_ must come first, since orig_ is empty for a new node. The comparison must also
  // precede the move of n below.
  changed_ = creating_ || signature(*orig_) != signature(n);
  result_ = std::move(n);
  finished_ = true;
  return {};
}

std::optional<std::string> Model::Committed() const {
  if (!result_) return std::nullopt;
  return json::Marshal(json::ToJSON(*result_));
}

std::string Model::label(int f, const std::string& text) const {
  // Pads by display width to 13 columns, so "Name" gets nine spaces. The max keeps a longer label
  // from turning a negative count into a huge size. Both branches add a two-column marker, so the
  // fields line up.
  std::string padded = text + std::string(static_cast<size_t>(std::max(0, 13 - tui::StringWidth(text))), ' ');
  if (focus_ == f) return kFocusedLabel.Inline("▶ " + padded);
  return kDim.Inline("  " + padded);
}

std::string Model::hints() const {
  if (dived_ && focus_ == focusAttributes) return "↑/↓ move · Enter edit · a add · d delete · Esc back · Ctrl-D save";
  if (dived_ && focus_ == focusRunList) return "one entry per line · Esc back · Ctrl-D save";
  // Relies on the enum order: the run list and attributes, which are entered with Enter, come
  // after the one-line fields.
  if (focus_ >= focusRunList) return "↑/↓ move · Enter edit · Ctrl-D save · Esc cancel";
  return "↑/↓ move · type to edit · Ctrl-D save · Esc cancel";
}

std::string Model::View() const {
  std::string out = kTitle.Inline(creating_ ? "New node" : "Node: " + name_) + "\n";
  std::string rule;
  for (int i = 0; i < 48; i++) rule += "─";
  out += kDim.Inline(rule) + "\n";
  if (creating_) out += label(focusName, "Name") + "  " + nameInput_.View() + "\n";
  out += label(focusEnvironment, "Environment") + "  " + env_.View() + "\n";
  out += label(focusPolicyGroup, "Policy group") + "  " + policyGroup_.View() + "\n";
  out += label(focusPolicyName, "Policy name") + "  " + policyName_.View() + "\n";
  out += "\n" + label(focusRunList, "Run list") + "\n" + runList_.View() + "\n";
  out += "\n" + label(focusAttributes, "Attributes:") + "\n" + attrs_.ContentView() + "\n";
  out += "\n";
  if (!errMsg_.empty()) out += kError.Inline("Error: " + errMsg_) + "\n";
  out += kDim.Inline(hints());
  return out;
}

namespace {

// Turns a finished form into a quit command. The form does not quit by itself, so it can end
// inside another interface without stopping that program. The model is held by reference and must
// outlive the runner.
class runner final : public tui::Model {
 public:
  explicit runner(nodeedit::Model& m) : m_(m) {}
  Cmd Init() override { return m_.Init(); }
  Cmd Update(const Msg& msg) override {
    Cmd c = m_.Update(msg);
    if (m_.Finished()) return tui::Quit();
    return c;
  }
  std::string View() const override { return m_.View(); }

 private:
  nodeedit::Model& m_;
};

}  // namespace

Result<EditResult> Run(const Node& node) {
  if (!tui::HasConsole()) return Fail(jsoneditor::ErrNoTerminal);
  auto m = Model::New(node);
  if (!m) return Fail(m.error());
  runner r(*m);
  tui::Program p(r);
  if (auto st = p.Run(); !st) return Failf("zarn: node edit failed: {}", st.error());
  // An abort leaves result_ empty, so this test has to come before the result is dereferenced.
  if (m->Aborted()) return Fail(jsoneditor::ErrAborted);
  return EditResult{*m->result(), m->changed()};
}

}  // namespace zarn::cli::nodeedit
