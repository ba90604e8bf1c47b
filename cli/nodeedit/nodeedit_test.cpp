/*
 * Drives the form without a screen: helpers feed named keys or typed characters straight into
 * Update, and the tests check the drawn text without its colours, the focus, the result or the
 * committed JSON. Key counts matter throughout. An existing node opens on the environment, so
 * three downs reach the run list and four the attributes, where Enter dives in. The final test
 * instead forks a child without a terminal to see how Run fails.
 */
#include "cli/nodeedit/nodeedit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tui/key.h"
#include "platform/tui/width.h"

namespace zarn::cli::nodeedit {
namespace {

namespace json = platform::json;
using platform::tui::KeyFromString;
using platform::tui::KeyMsg;
using platform::tui::StripAnsi;

// The commands returned by Update are dropped, so nothing blinks or quits; the tests look at the
// model's state alone.
void press(Model& m, std::initializer_list<const char*> keys) {
  for (auto* k : keys) m.Update(KeyFromString(k));
}

// Sends one key message per code point, spaces included, as a user's typing would arrive.
void type(Model& m, std::string_view text) {
  for (char32_t r : platform::tui::ToRunes(text)) m.Update(KeyMsg::Rune(r));
}

// Default and override are left unset. The order of the normal members matters too, because tests
// count steps down the tree to reach them.
Node webNode() {
  Node n;
  n.Name = "web1";
  n.Environment = "prod";
  n.RunList = {"recipe[a]", "role[b]"};
  n.Normal = json::Value::parse(R"({"tags": ["x"], "port": 8080, "ratio": 1.5})");
  n.Automatic = json::Value::parse(R"({"ipaddress": "10.0.0.5", "kernel": {"name": "Linux"}})");
  return n;
}

// The window size is sent before the model is returned, because the expected drawing depends on a
// width of 80.
Model edit(const Node& n) {
  auto m = Model::New(n);
  EXPECT_TRUE(m) << m.error().message();
  m->Update(platform::tui::WindowSizeMsg{80, 40});
  return std::move(*m);
}

TEST(NodeForm, ParsesRunListLines) {
  // Covers a dash with and without a space, blank lines, extra spaces and a lone dash, which gives
  // no entry.
  EXPECT_EQ(parseRunList("x\n-x\n- x\n\n   \n  -  recipe[a::b]  \n-"),
            (std::vector<std::string>{"x", "x", "x", "recipe[a::b]"}));
  EXPECT_TRUE(parseRunList("").empty());
}

TEST(NodeForm, DrawsTheFormForAnExistingNode) {
  auto m = edit(webNode());
  std::string view = StripAnsi(m.View());
  // The run list keeps its four rows, so two entries leave two blank ones.
  EXPECT_EQ(view.substr(0, view.find("Attributes:")),
            "Node: web1\n"
            "────────────────────────────────────────────────\n"
            "▶ Environment    prod \n"
            "  Policy group   \n"
            "  Policy name    \n"
            "\n"
            "  Run list     \n"
            "    - recipe[a]                                                                 \n"
            "    - role[b]                                                                   \n"
            "                                                                                \n"
            "                                                                                \n"
            "\n"
            "  ");
  EXPECT_NE(view.find("Attributes:  \n{\n  \"normal\": {\n    \"tags\": ["), std::string::npos);
  EXPECT_EQ(view.substr(view.rfind('\n') + 1), "↑/↓ move · type to edit · Ctrl-D save · Esc cancel");
  EXPECT_EQ(view.find("ipaddress"), std::string::npos) << "automatic attributes are never shown";
}

TEST(NodeForm, UnchangedUntilSomethingChanges) {
  auto m = edit(webNode());
  press(m, {"ctrl+d"});
  ASSERT_TRUE(m.Finished());
  EXPECT_FALSE(m.Aborted());
  // The form turns the unset default and override levels into {}, and the signature must not count
  // that as a change.
  EXPECT_FALSE(m.changed());
  EXPECT_EQ(m.result()->Automatic, webNode().Automatic);

  // Reordering two run-list lines is a change.
  auto r = edit(webNode());
  press(r, {"down", "down", "down", "enter"});
  ASSERT_TRUE(r.dived());
  EXPECT_EQ(r.focused(), focusRunList);
  press(r, {"ctrl+home", "ctrl+k", "backspace"});  // drop the first line, keep "role[b]"
  // Enter adds a new line with the entry prefix already on it, so the bare item is all that needs
  // typing.
  press(r, {"ctrl+end", "enter"});
  type(r, "recipe[a]");
  press(r, {"ctrl+d"});
  ASSERT_TRUE(r.Finished()) << r.errMsg();
  EXPECT_TRUE(r.changed());
  EXPECT_EQ(r.result()->RunList, (std::vector<std::string>{"role[b]", "recipe[a]"}));
  // The saved node carries the automatic attributes back unchanged.
  auto sent = json::Value::parse(*r.Committed());
  EXPECT_EQ(sent["automatic"], webNode().Automatic.Tree());
  EXPECT_EQ(sent["name"], "web1");
  // The environment is written under its JSON field name, which differs from the C++ member's.
  EXPECT_EQ(sent["hulo_environment"], "prod");
}

TEST(NodeForm, DeletingARunListLineSendsTheOtherAlone) {
  auto m = edit(webNode());
  // Goes to the second entry, clears it from its end and joins the empty line to the first with
  // backspace. Esc then leaves the run list with the edit kept.
  press(m, {"down", "down", "down", "enter", "ctrl+home", "down", "ctrl+e", "ctrl+u", "backspace", "esc"});
  EXPECT_FALSE(m.dived());
  press(m, {"ctrl+d"});
  ASSERT_TRUE(m.Finished());
  EXPECT_EQ(m.result()->RunList, std::vector<std::string>{"recipe[a]"});
}

TEST(NodeForm, FieldsAreReadAsTyped) {
  auto m = edit(webNode());
  press(m, {"ctrl+u"});  // the environment emptied: stays empty, no placeholder
  press(m, {"down"});
  type(m, " blue ");
  press(m, {"down"});
  type(m, "base");
  press(m, {"ctrl+d"});
  ASSERT_TRUE(m.Finished());
  EXPECT_EQ(m.result()->Environment, "");
  // The spaces around the policy group are kept as typed.
  EXPECT_EQ(m.result()->PolicyGroup, " blue ");
  EXPECT_EQ(m.result()->PolicyName, "base");
  EXPECT_TRUE(m.changed());
}

TEST(NodeForm, FocusStaysWithinTheForm) {
  auto m = edit(webNode());
  press(m, {"up"});
  EXPECT_EQ(m.focused(), focusEnvironment);  // the name of an existing node is not a field
  // Eight downs are more than the four needed, so this also checks that focus stops at the
  // attributes.
  for (int i = 0; i < 8; i++) press(m, {"down"});
  EXPECT_EQ(m.focused(), focusAttributes);
  press(m, {"j", "k", "x"});  // ordinary letters, ignored while not dived
  EXPECT_FALSE(m.dived());
  EXPECT_EQ(StripAnsi(m.View()).substr(StripAnsi(m.View()).rfind('\n') + 1),
            "↑/↓ move · Enter edit · Ctrl-D save · Esc cancel");

  auto c = Model::NewCreate();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->focused(), focusName);
  // Down goes to the environment, the first up returns to the name, and the second is clamped
  // there.
  press(*c, {"down", "up", "up"});
  EXPECT_EQ(c->focused(), focusName);
}

TEST(NodeForm, NewNodeNeedsAName) {
  auto c = std::move(*Model::NewCreate());
  c.Update(platform::tui::WindowSizeMsg{80, 40});
  EXPECT_NE(StripAnsi(c.View()).find("New node\n"), std::string::npos);
  // "Name" is padded to 13 columns and followed by two spaces, which gives the eleven spaces
  // before the placeholder.
  EXPECT_NE(StripAnsi(c.View()).find("▶ Name           new-node"), std::string::npos);
  type(c, "   ");
  // Focus is moved off the name first, to show that the failed save brings it back. Three spaces
  // trim to an empty name.
  press(c, {"down", "ctrl+d"});
  EXPECT_FALSE(c.Finished());
  EXPECT_EQ(c.focused(), focusName);
  EXPECT_NE(StripAnsi(c.View()).find("\nError: a node name is required\n"), std::string::npos);
  press(c, {"ctrl+u"});
  type(c, " db1 ");
  press(c, {"ctrl+d"});
  ASSERT_TRUE(c.Finished());
  EXPECT_TRUE(c.changed());
  // The name is trimmed, and the empty fields are left out of the JSON while the empty run list is
  // written.
  EXPECT_EQ(*c.Committed(), R"({"name":"db1","run_list":[]})");
}

TEST(NodeForm, AttributesAreDecodedStrictly) {
  auto m = edit(webNode());
  press(m, {"down", "down", "down", "down", "enter"});
  ASSERT_TRUE(m.dived());
  EXPECT_EQ(StripAnsi(m.View()).substr(StripAnsi(m.View()).rfind('\n') + 1),
            "↑/↓ move · Enter edit · a add · d delete · Esc back · Ctrl-D save");
  // Add a member after "normal" and call it "automatic".
  press(m, {"a", "enter", "ctrl+u"});
  type(m, "automatic");
  // Enter applies the new key, so the save finds no open edit and the refusal comes from the
  // strict decoding.
  press(m, {"enter", "ctrl+d"});
  EXPECT_FALSE(m.Finished());
  EXPECT_EQ(m.errMsg(), "json: unknown field \"automatic\"");
  EXPECT_EQ(m.focused(), focusAttributes);
  EXPECT_FALSE(m.dived());

  // A level that is not an object is refused too. The block edit still open when the
  // form is saved is applied first, not dropped.
  auto n = edit(webNode());
  // One step down goes from the "normal" key to its value. That is an object, so Enter opens it as
  // a block of text.
  press(n, {"down", "down", "down", "down", "enter", "j", "enter"});
  press(n, {"ctrl+end"});
  // Each round clears a line and joins it to the one above. The object takes seven lines, so ten
  // rounds empty the block.
  for (int i = 0; i < 10; i++) press(n, {"ctrl+u", "backspace"});
  type(n, "5");
  press(n, {"ctrl+d"});
  EXPECT_FALSE(n.Finished());
  EXPECT_EQ(n.errMsg(), "json: cannot unmarshal number 5 into field normal of type object");
  EXPECT_EQ(n.focused(), focusAttributes);
}

TEST(NodeForm, EscapeStepsOutOneLevelAtATime) {
  auto m = edit(webNode());
  press(m, {"down", "down", "down", "down", "enter"});  // into the attributes
  // Four steps pass the "normal" value, the "tags" key and the "tags" value, and stop on "x", a
  // scalar that is edited inline.
  press(m, {"j", "j", "j", "j", "enter"});              // edit a value inline
  ASSERT_NE(StripAnsi(m.View()).find("\n› "), std::string::npos);
  press(m, {"esc"});
  EXPECT_TRUE(m.dived());
  EXPECT_EQ(StripAnsi(m.View()).find("\n› "), std::string::npos);
  press(m, {"esc"});
  EXPECT_FALSE(m.dived());
  EXPECT_FALSE(m.Finished());
  press(m, {"esc"});
  EXPECT_TRUE(m.Finished());
  EXPECT_TRUE(m.Aborted());

  auto c = edit(webNode());
  // Ctrl-C ends the form straight from inside the run list, without stepping out first.
  press(c, {"down", "down", "down", "enter", "ctrl+c"});
  EXPECT_TRUE(c.Aborted());
}

TEST(NodeForm, EditsAttributesAndOpensFromJSON) {
  auto m = Model::NewFromJSON(R"({"name": "n1", "run_list": [], "normal": {"a": 1}, "automatic": {"os": "linux"}})");
  ASSERT_TRUE(m);
  // Three steps lead from the "normal" key over its value and the "a" key to the 1, and Ctrl-U
  // clears it for typing.
  press(*m, {"down", "down", "down", "down", "enter", "j", "j", "j", "enter", "ctrl+u"});
  type(*m, "oops");
  // Saving with the value still being edited: it must parse, and the edit stays open.
  press(*m, {"ctrl+d"});
  EXPECT_FALSE(m->Finished());
  EXPECT_EQ(m->errMsg(), "invalid character 'o' looking for beginning of value at line 1, column 1");
  // The refused edit keeps the dive, so the following keys still go to the open value.
  EXPECT_TRUE(m->dived());
  press(*m, {"ctrl+u"});
  type(*m, "2");
  press(*m, {"ctrl+d"});
  ASSERT_TRUE(m->Finished()) << m->errMsg();
  EXPECT_TRUE(m->changed());
  EXPECT_EQ(*m->Committed(), R"({"name":"n1","run_list":[],"normal":{"a":2},"automatic":{"os":"linux"}})");
  EXPECT_FALSE(Model::NewFromJSON("{not json"));
}

TEST(NodeFormRun, FailsAtOnceWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session has no controlling terminal, and input and output go to the null device, so
    // the child finds no console even when the tests are run from one.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    auto res = nodeedit::Run(webNode());
    // The "shared: " prefix shows that the error equals ErrNoTerminal itself and does not merely
    // have the same text.
    std::string msg = res ? "no error" : res.error() == jsoneditor::ErrNoTerminal ? "shared: " + res.error().message()
                                                                                  : res.error().message();
    (void)!write(fds[1], msg.data(), msg.size());
    // Leaves without running exit handlers or returning into the test framework, so the parent
    // alone reports a result.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Collects the child after its output has been read, so no finished process is left behind.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got,
            "shared: we couldn't open the editor because there's no terminal here. Pass --file with the updated JSON "
            "instead");
}

}  // namespace
}  // namespace zarn::cli::nodeedit
