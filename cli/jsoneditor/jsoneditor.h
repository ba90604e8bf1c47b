// The full-screen JSON tree editor: one document shown as a coloured, indented tree in
// which every key and value can be selected, edited inline or as a block, added or
// deleted, with a raw text mode. It runs embedded in another interface or on its own
// through Run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/tui/msg.h"
#include "platform/tui/program.h"
#include "platform/tui/textarea.h"
#include "platform/tui/textinput.h"

namespace zarn::cli::jsoneditor {

using platform::tui::Cmd;
using platform::tui::Msg;

// The one error both editors give when there is no terminal to run in.
extern const Error ErrNoTerminal;
// The user left the editor without saving.
extern const Error ErrAborted;

// A validator sees the whole document when the user saves; its error is shown in the
// editor and the user keeps editing.
using Validator = std::function<Status(std::string_view)>;

enum nodeKind : uint8_t { kindNull = 0, kindBool = 1, kindNumber = 2, kindString = 3, kindArray = 4, kindObject = 5 };

struct member;

// One JSON value. Scalars keep the text they are written with: numbers as they appeared
// in the input, strings as JSON string literals.
struct node {
  nodeKind kind = kindNull;
  std::string scalar;
  std::vector<member> members;  // input order, duplicates kept
  std::vector<node> elems;
};

struct member {
  std::string key;
  node val;
};

enum unitType : uint8_t { unitKey = 0, unitScalar = 1, unitContainer = 2 };

// A selectable place in the tree. Its path (the member or element index at each level) is
// kept in a pool shared by all units: large documents have hundreds of thousands.
struct unit {
  unitType typ = unitScalar;
  uint32_t pathStart = 0;
  uint32_t pathLen = 0;
  int line = 0;  // the rendered line it starts on
  int last = 0;  // the line it ends on (containers span lines)
};

enum editMode : uint8_t { modeStructural = 0, modeRaw = 1 };
enum editState : uint8_t { stateNone = 0, stateInline = 1, stateBlock = 2, statePreview = 3 };

// parseTree reads exactly one JSON value, keeping number text and key order.
Result<node> parseTree(std::string_view text);
// encode writes the canonical layout: two blanks per level, no trailing newline.
std::string encode(const node& n, int depth = 0);

class Model : public platform::tui::Model {
 public:
  // New parses the document; a document that does not parse opens in raw mode with the
  // parse error shown.
  static Model New(std::string_view document, Validator validate);

  Model(const Model& other);
  Model& operator=(const Model& other);
  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;

  Cmd Init() override;
  void SetSize(int width, int height);
  Cmd Update(const Msg& msg) override;
  std::string View() const override;
  // ContentView is the body under the header: the tree window, the inline input or the
  // text area.
  std::string ContentView() const;

  bool Finished() const { return finished_; }
  bool Aborted() const { return aborted_; }
  const std::string& Committed() const { return committed_; }
  // Value is the current document (the raw text when it does not parse).
  std::string Value() const;

  // Read-only views for the hosting form and for tests.
  editMode mode() const { return mode_; }
  editState state() const { return state_; }
  const std::string& errMsg() const { return errMsg_; }
  const std::vector<unit>& units() const { return units_; }
  std::vector<int> unitPath(size_t i) const;
  size_t cursor() const { return cursor_; }
  const node& root() const { return *root_; }

 private:
  Model();

  // One rendered line of the tree.
  struct line {
    enum Part : uint8_t { Scalar, Open, Close, Empty };
    const node* n = nullptr;
    const std::string* key = nullptr;
    int depth = 0;
    Part part = Scalar;
    bool comma = false;
    int keyUnit = -1;
    int valUnit = -1;
  };

  void rebuild();
  void addUnit(unitType typ, const std::vector<int>& path, int line);
  void layout(const node& n, int depth, const std::string* key, int keyUnit, bool comma, std::vector<int>& path);
  void layoutChildren(const node& n, int depth, std::vector<int>& path);
  node* nodeAt(const std::vector<int>& path);
  int findUnit(unitType typ, const std::vector<int>& path) const;
  std::string renderLine(size_t i) const;
  std::string plainLine(size_t i) const;
  std::string treeWindow() const;
  std::string header() const;

  Cmd updateKey(const platform::tui::KeyMsg& k);
  Cmd navigate(const platform::tui::KeyMsg& k);
  Cmd beginEdit();
  void add();
  void remove();
  void abort();

  Validator validate_;
  editMode mode_ = modeStructural;
  editState state_ = stateNone;
  std::unique_ptr<node> root_;  // held apart so that line pointers survive moves
  std::vector<unit> units_;
  std::vector<int> pathPool_;
  size_t cursor_ = 0;
  platform::tui::TextInput input_;
  std::vector<int> editPath_;
  bool editKey_ = false;
  platform::tui::TextArea textarea_;
  std::vector<int> blockPath_;
  std::string errMsg_;
  std::string pending_;
  std::string preview_;
  std::string committed_;
  bool aborted_ = false;
  bool finished_ = false;
  int width_ = 0;
  int height_ = 0;
  std::vector<line> lines_;
};

// Run edits a document full-screen and returns the accepted text.
Result<std::string> Run(std::string_view document, Validator validate);

}  // namespace zarn::cli::jsoneditor
