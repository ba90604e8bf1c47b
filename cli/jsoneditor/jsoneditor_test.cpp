/*
 * Drives the editor with synthetic key messages, with no terminal, and checks its state, its drawn
 * text and the document it hands back. Small helpers press named keys, type text and save; the
 * tests start from a model made by New() and follow the selection by counting key presses through
 * the unit list. Documents are mostly compared after parsing and compact rewriting, so that the
 * indentation does not matter. The last test calls Run() itself, in a forked child that has no
 * terminal.
 */
#include "cli/jsoneditor/jsoneditor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/jsontree/jsontree.h"
#include "platform/tui/key.h"
#include "platform/tui/style.h"
#include "platform/tui/width.h"

namespace zarn::cli::jsoneditor {
namespace {

using platform::tui::KeyFromString;
using platform::tui::KeyMsg;
using platform::tui::StripAnsi;

// The commands that Update() returns are dropped, so the tests see just what a message changes
// directly.
void press(Model& m, std::initializer_list<const char*> keys) {
  for (auto* k : keys) m.Update(KeyFromString(k));
}

// Sends one message per character, as typing would, not one paste message.
void type(Model& m, std::string_view text) {
  for (char32_t r : platform::tui::ToRunes(text)) m.Update(KeyMsg::Rune(r));
}

Status acceptAll(std::string_view) { return {}; }

// Clears the inline input and types a replacement.
void retype(Model& m, std::string_view text) {
  // Ctrl-E goes to the end first because Ctrl-U deletes backwards from the cursor.
  press(m, {"ctrl+e", "ctrl+u"});
  type(m, text);
}

// Works from structural mode, where Ctrl-D finishes at once; in raw mode it would open the preview
// and the first check would fail.
std::string saved(Model& m) {
  press(m, {"ctrl+d"});
  EXPECT_TRUE(m.Finished());
  EXPECT_FALSE(m.Aborted());
  return m.Committed();
}

// The samples cover number spellings, escapes, duplicate keys, empty containers and scalar roots,
// each saved once from the tree and once through raw mode.
TEST(JSONEditor, SavingWithoutChangesGivesTheSameDocument) {
  const char* docs[] = {
      R"({"b":1,"a":2})",
      R"({"n": 1.50, "big": 12345678901234567890, "e": 1E+2, "neg": -0.0})",
      R"({"s": "caf\u00e9 <b> & \"q\" \\ \n", "emoji": "😀", "dup": 1, "dup": 2})",
      R"([[], {}, [[]], {"x": {}}, null, true, false])",
      R"("just a string")",
      R"(42)",
      R"({})",
  };
  for (const char* doc : docs) {
    auto m = Model::New(doc, acceptAll);
    ASSERT_EQ(m.mode(), modeStructural) << m.errMsg();
    std::string out = saved(m);
    // Both sides are parsed because the saved text is laid out afresh and differs in white space.
    auto before = platform::jsontree::Parse(doc), after = platform::jsontree::Parse(out);
    ASSERT_TRUE(after) << out;
    EXPECT_EQ(*after, *before) << doc;
    // The same through raw mode and its preview.
    auto r = Model::New(doc, acceptAll);
    press(r, {"tab", "ctrl+d"});
    ASSERT_EQ(r.state(), statePreview);
    press(r, {"enter"});
    // The two routes must agree byte for byte, as both end in the same encoder.
    EXPECT_EQ(r.Committed(), out);
  }
  auto m = Model::New(R"({"b":1,"a":2})", acceptAll);
  // Fixes the exact layout: input order of the keys, two blanks per level and no newline at the
  // end.
  EXPECT_EQ(saved(m), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(JSONEditor, UnitListFollowsTheDocument) {
  auto m = Model::New(R"({"a": 1, "b": [true, {}], "c": {"d": null}})", acceptAll);
  std::vector<std::string> got;
  for (size_t n = 0; n < m.units().size(); n++) {
    const unit& u = m.units()[n];
    std::string p;
    for (int i : m.unitPath(n)) p += std::to_string(i);
    // Each unit is written as a letter for its type and its path as digits: S10 is the scalar at
    // element 0 of member 1. The digits are unambiguous while indexes stay below 10.
    got.push_back(std::string(u.typ == unitKey ? "K" : u.typ == unitScalar ? "S" : "C") + p);
  }
  // The root object does not appear because it has children, and array elements have no K entry of
  // their own.
  EXPECT_EQ(got, (std::vector<std::string>{"K0", "S0", "K1", "C1", "S10", "C11", "K2", "C2", "K20", "S20"}));
  // An empty or scalar root must still offer one unit, or there would be nothing to select.
  EXPECT_EQ(Model::New("[]", acceptAll).units().size(), 1u);
  EXPECT_EQ(Model::New("[]", acceptAll).units()[0].typ, unitContainer);
  EXPECT_EQ(Model::New("7", acceptAll).units()[0].typ, unitScalar);
}

TEST(JSONEditor, InlineEdits) {
  // Number text elsewhere survives any edit.
  auto m = Model::New(R"({"price": 1.50, "name": "x"})", acceptAll);
  // The units are K0, S0, K1, S1, so three steps down reach the value "x".
  press(m, {"j", "j", "j", "enter"});
  EXPECT_EQ(m.state(), stateInline);
  retype(m, "hello");
  press(m, {"enter"});
  // Bare hello is not JSON, so the edit stays open with the message; the quoted form is then
  // accepted.
  EXPECT_EQ(m.state(), stateInline);
  EXPECT_EQ(m.errMsg(), "invalid character 'h' looking for beginning of value at line 1, column 1");
  EXPECT_NE(StripAnsi(m.View()).find("Error: invalid character 'h'"), std::string::npos);
  retype(m, "\"hello\"");
  press(m, {"enter"});
  EXPECT_EQ(m.state(), stateNone);
  EXPECT_EQ(m.errMsg(), "");
  // A value may change type, and a key may be renamed.
  press(m, {"enter"});
  retype(m, "[1, 2]");
  // The first Enter applies the array, whose unit keeps its place in the list; k then moves up to
  // its key and the second Enter opens that for renaming.
  press(m, {"enter", "k", "enter"});
  EXPECT_EQ(m.state(), stateInline);
  // Typed without quotes, since a key is taken literally.
  retype(m, "title");
  press(m, {"enter"});
  // Esc cancels without change.
  press(m, {"k", "enter"});
  // The cursor has moved up to the price, and the 99 must not reach the saved text.
  retype(m, "99");
  press(m, {"esc"});
  EXPECT_EQ(m.state(), stateNone);
  // 1.50 keeps its trailing zero because numbers are stored as text.
  EXPECT_EQ(saved(m), "{\n  \"price\": 1.50,\n  \"title\": [\n    1,\n    2\n  ]\n}");

  auto t = Model::New(R"({"a": 1})", acceptAll);
  press(t, {"j", "enter"});
  retype(t, "1 2");
  // A complete value followed by more text has to be refused, not cut short.
  press(t, {"enter"});
  EXPECT_EQ(t.errMsg(), "unexpected trailing data after JSON value");
}

TEST(JSONEditor, AddAndDelete) {
  struct Case {
    std::string doc;
    std::vector<const char*> keys;
    std::string want;
    std::string selected;  // unit type and path after the keys
  } cases[] = {
      // Enter on an empty array adds null and selects it.
      {R"({"a": []})", {"j", "enter"}, R"({"a":[null]})", "S00"},
      // Add on the last element of a nested array inserts after it.
      {R"({"a": [1, [2, 3]]})", {"j", "j", "j", "j", "j", "a"}, R"({"a":[1,[2,3,null]]})", "S012"},
      // Add on an object container appends a member and selects its key.
      {R"({"o": {"x": 1}})", {"j", "a"}, R"({"o":{"x":1,"newKey":null}})", "K01"},
      // Add on a key inserts right after that member.
      {R"({"a": 1, "b": 2})", {"a"}, R"({"a":1,"newKey":null,"b":2})", "K1"},
      // Add on an array container appends an element.
      {R"([[1]])", {"a"}, R"([[1,null]])", "S01"},
      // A scalar document has nowhere to add, and cannot be deleted.
      {R"(5)", {"a", "d"}, R"(5)", "S"},
      // Deleting the only member leaves {} with one selectable unit.
      {R"({"only": true})", {"d"}, R"({})", "C"},
      // Deleting through the value unit removes the member too; the cursor is clamped.
      {R"({"a": 1, "b": 2})", {"j", "j", "j", "d"}, R"({"a":1})", "S0"},
      {R"([1, 2, 3])", {"j", "d"}, R"([1,3])", "S1"},
  };
  // For the case that deletes "b" from {"a": 1, "b": 2}, the units are K0, S0, K1, S1 and three
  // steps down select S1. The deletion leaves two units, so the cursor falls back from 3 to 1,
  // which is S0.
  for (auto& c : cases) {
    auto m = Model::New(c.doc, acceptAll);
    for (auto* k : c.keys) m.Update(KeyFromString(k));
    // Value() gives the document without saving; the compact rewrite lets the table hold short
    // expectations.
    EXPECT_EQ(platform::jsontree::Write(*platform::jsontree::Parse(m.Value())), c.want) << c.doc;
    const unit& u = m.units()[m.cursor()];
    std::string sel = u.typ == unitKey ? "K" : u.typ == unitScalar ? "S" : "C";
    for (int i : m.unitPath(m.cursor())) sel += std::to_string(i);
    EXPECT_EQ(sel, c.selected) << c.doc;
  }
}

// Empties the focused text area.
void clearText(Model& m) {
  // Starts at the end of the text; each round empties the current line and then joins it to the
  // one above. Twenty rounds are more than these short texts have lines, and the extra ones find
  // nothing to delete.
  press(m, {"ctrl+end"});
  for (int i = 0; i < 20; i++) press(m, {"ctrl+u", "backspace"});
}

TEST(JSONEditor, BlockEditOfAnObject) {
  auto m = Model::New(R"({"o": {"x": 1}, "n": 2})", acceptAll);
  // One step down goes from the key "o" to its object, and Enter on an object opens the text area.
  press(m, {"j", "enter"});
  ASSERT_EQ(m.state(), stateBlock);
  EXPECT_NE(StripAnsi(m.View()).find("edit (block) — Ctrl-D apply · Esc cancel"), std::string::npos);
  // The object is written from depth 0, so "x" has two blanks here although it has four in the
  // whole document.
  EXPECT_NE(StripAnsi(m.ContentView()).find("  \"x\": 1"), std::string::npos);
  clearText(m);
  type(m, "[");
  press(m, {"ctrl+d"});
  // A failed parse keeps the block open; the Esc that follows drops both the text and the error.
  EXPECT_EQ(m.state(), stateBlock);
  EXPECT_EQ(m.errMsg(), "unexpected end of JSON input at line 1, column 2");
  press(m, {"esc"});
  EXPECT_EQ(m.state(), stateNone);
  EXPECT_EQ(m.errMsg(), "");
  // The broken text must not have touched the tree.
  EXPECT_EQ(platform::jsontree::Write(*platform::jsontree::Parse(m.Value())), R"({"o":{"x":1},"n":2})");

  press(m, {"enter"});
  clearText(m);
  type(m, "{\"x\": 1, \"z\": 3} 5");
  press(m, {"ctrl+d"});
  EXPECT_EQ(m.errMsg(), "unexpected trailing data after JSON value");
  // The two backspaces remove the 5 and the blank before it, which leaves a single value that can
  // be applied.
  press(m, {"backspace", "backspace", "ctrl+d"});
  ASSERT_EQ(m.state(), stateNone) << m.errMsg();
  EXPECT_EQ(platform::jsontree::Write(*platform::jsontree::Parse(saved(m))), R"({"o":{"x":1,"z":3},"n":2})");
}

TEST(JSONEditor, RawModeAndPreview) {
  auto m = Model::New(R"({"a": 1})", acceptAll);
  press(m, {"tab"});
  ASSERT_EQ(m.mode(), modeRaw);
  EXPECT_NE(StripAnsi(m.View()).find("edit (raw) — Ctrl-D validate & preview · Tab structural · Esc abort"),
            std::string::npos);
  // Broken text stays in raw mode with the error; Value hands back the text as it is.
  press(m, {"ctrl+end", "backspace"});
  // With the closing brace gone, Tab cannot rebuild the tree and so must not change the mode.
  press(m, {"tab"});
  EXPECT_EQ(m.mode(), modeRaw);
  EXPECT_EQ(m.errMsg(), "unexpected end of JSON input at line 3, column 1");
  EXPECT_EQ(m.Value(), "{\n  \"a\": 1\n");
  type(m, "}");
  press(m, {"ctrl+d"});
  ASSERT_EQ(m.state(), statePreview);
  std::string view = m.View();
  // No window size has been sent, so the preview is not cut to a height.
  EXPECT_EQ(StripAnsi(view), "Preview — Enter or Ctrl-D to confirm, Esc to keep editing\n\n{\n  \"a\": 1\n}");
  EXPECT_NE(view.find("\x1b[38;5;197m\"a\""), std::string::npos);  // highlighted
  // The x is ignored by the preview, and Esc goes back to the raw text, not to the tree.
  press(m, {"x", "esc"});
  EXPECT_EQ(m.state(), stateNone);
  EXPECT_EQ(m.mode(), modeRaw);
  press(m, {"tab"});
  EXPECT_EQ(m.mode(), modeStructural);
  // Tab opens raw mode, the first Ctrl-D the preview, and the second confirms it.
  press(m, {"tab", "ctrl+d", "ctrl+d"});
  EXPECT_TRUE(m.Finished());
  EXPECT_EQ(m.Committed(), "{\n  \"a\": 1\n}");
}

TEST(JSONEditor, ValidatorAbortAndBadStart) {
  // Refuses every document, so the tests can see that a refusal keeps the editor open.
  auto refuse = [](std::string_view) -> Status { return Fail(platform::errors::New("json: unknown field \"nmae\"")); };
  auto m = Model::New(R"({"nmae": 1})", refuse);
  press(m, {"ctrl+d"});
  EXPECT_FALSE(m.Finished());
  EXPECT_EQ(m.errMsg(), "json: unknown field \"nmae\"");
  // Compares what comes before the first blank line: the header and, directly below it, the error.
  EXPECT_EQ(StripAnsi(m.View()).substr(0, StripAnsi(m.View()).find("\n\n")),
            "zarn edit — ↑/↓ move · Enter edit · a add · d delete · Tab raw · Ctrl-D save · Esc abort\n"
            "Error: json: unknown field \"nmae\"");
  // A refused document does not block leaving; Esc aborts with the error still shown.
  press(m, {"esc"});
  EXPECT_TRUE(m.Finished());
  EXPECT_TRUE(m.Aborted());

  // The same refusal in raw mode keeps the editor in raw mode, no preview.
  auto r = Model::New(R"({"nmae": 1})", refuse);
  press(r, {"tab", "ctrl+d"});
  EXPECT_EQ(r.state(), stateNone);
  EXPECT_EQ(r.errMsg(), "json: unknown field \"nmae\"");

  // ctrl+c aborts from any state.
  for (auto keys : {std::vector<const char*>{}, {"j", "enter"}, {"tab"}, {"tab", "ctrl+d"}}) {
    // The key lists lead to plain navigation, the block editor (j selects the inner object), raw
    // mode and the preview.
    auto a = Model::New(R"({"a": {"b": 1}})", acceptAll);
    for (auto* k : keys) a.Update(KeyFromString(k));
    press(a, {"ctrl+c"});
    EXPECT_TRUE(a.Aborted());
  }

  // Two values in a row do not form one document, so the model opens in raw mode and Value()
  // returns the text untouched.
  auto bad = Model::New("{} {}", acceptAll);
  EXPECT_EQ(bad.mode(), modeRaw);
  EXPECT_EQ(bad.errMsg(), "unexpected trailing data after JSON value");
  EXPECT_EQ(bad.Value(), "{} {}");
}

TEST(JSONEditor, TreeWindowFollowsTheSelection) {
  std::string doc = "[";
  for (int i = 0; i < 100; i++) doc += (i ? "," : "") + std::to_string(i);
  doc += "]";
  // One hundred elements and the two brackets make 102 lines.
  auto m = Model::New(doc, acceptAll);
  m.Update(platform::tui::WindowSizeMsg{80, 30});
  auto tree = [&] { return platform::tui::SplitLines(StripAnsi(m.ContentView())); };
  // A height of 30 leaves 26 lines for the tree.
  EXPECT_EQ(tree().size(), 26u);
  EXPECT_EQ(tree().front(), "[");
  for (int i = 0; i < 50; i++) press(m, {"j"});  // element 50 is on line 51
  auto lines = tree();
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[13], "  50,");  // 26/2 lines above the selection
  for (int i = 0; i < 60; i++) press(m, {"j"});
  EXPECT_EQ(tree().back(), "]");
  // Before the first size event the whole tree is shown.
  EXPECT_EQ(platform::tui::SplitLines(StripAnsi(Model::New(doc, acceptAll).ContentView())).size(), 102u);
}

TEST(JSONEditor, DrawsColoursAndSelection) {
  auto m = Model::New(R"({"k": "v", "o": {"n": 1.50, "t": true}, "z": null})", acceptAll);
  std::string view = m.ContentView();
  EXPECT_EQ(StripAnsi(view), "{\n  \"k\": \"v\",\n  \"o\": {\n    \"n\": 1.50,\n    \"t\": true\n  },\n  \"z\": null\n}");
  // The cursor starts on the first unit, which is the first key.
  EXPECT_NE(view.find("\x1b[7m\"k\"\x1b[0m"), std::string::npos);  // the selected key, reversed
  EXPECT_NE(view.find("\x1b[38;5;114m\"v\"\x1b[0m\x1b[38;5;244m,\x1b[0m"), std::string::npos);
  EXPECT_NE(view.find("\x1b[38;5;141m1.50"), std::string::npos);
  EXPECT_NE(view.find("\x1b[38;5;213mtrue"), std::string::npos);
  EXPECT_NE(view.find("\x1b[38;5;81m\"o\"\x1b[0m\x1b[38;5;244m:\x1b[0m "), std::string::npos);
  // A selected container is reversed from its bracket to its closing bracket.
  press(m, {"j", "j", "j"});
  auto lines = platform::tui::SplitLines(m.ContentView());
  // The key "o" is on this line too, which is why just the bracket is expected in reverse.
  EXPECT_NE(lines[2].find("\x1b[7m{\x1b[0m"), std::string::npos);
  // Inner lines are reversed whole, with indent and comma and without colour codes in between.
  EXPECT_EQ(lines[3], "\x1b[7m    \"n\": 1.50,\x1b[0m");
  EXPECT_EQ(lines[4], "\x1b[7m    \"t\": true\x1b[0m");
  // The comma follows the container and is not part of it, so it keeps its normal colour.
  EXPECT_EQ(lines[5], "\x1b[7m  }\x1b[0m\x1b[38;5;244m,\x1b[0m");
  // Inline editing shows the input under the tree.
  press(m, {"j", "j", "enter"});
  EXPECT_NE(StripAnsi(m.View()).find("zarn edit (value) — Enter apply · Esc cancel\n\n"), std::string::npos);
  // From the container at unit 3, two steps down pass the key "n" and reach its value, so the
  // input holds 1.50.
  EXPECT_NE(StripAnsi(m.ContentView()).find("\n\n› 1.50"), std::string::npos);
}

TEST(JSONEditor, CopiesAreIndependent) {
  auto a = Model::New(R"({"a": 1})", acceptAll);
  Model b = a;
  // The member is erased from the first model after the copy was made. If the copy's lines still
  // pointed into that tree, drawing the copy would read a destroyed node.
  press(a, {"d"});
  EXPECT_EQ(StripAnsi(b.ContentView()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(StripAnsi(a.ContentView()), "{}");
}

TEST(JSONEditorRun, FailsAtOnceWithoutATerminal) {
  // A child without a controlling terminal and with standard input from /dev/null.
  int fds[2];
  // The child reports through this pipe, because a check that failed there would not reach the
  // parent's test results.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Starts a new session, which has no controlling terminal; the redirections below then take
    // the terminal off standard input and output.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    auto res = jsoneditor::Run("{}", acceptAll);
    // The prefix shows that the comparison with ErrNoTerminal held, separately from the wording of
    // the message.
    std::string msg = res ? "no error" : res.error() == ErrNoTerminal ? "ErrNoTerminal: " + res.error().message() : res.error().message();
    (void)!write(fds[1], msg.data(), msg.size());
    // Leaves without running exit handlers or the rest of the test program, which the child
    // inherited from the fork.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would wait for more data after
  // the child has exited.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie.
  waitpid(pid, &status, 0);
  EXPECT_EQ(got,
            "ErrNoTerminal: we couldn't open the editor because there's no terminal here. Pass --file with the "
            "updated JSON instead");
}

}  // namespace
}  // namespace zarn::cli::jsoneditor
