// The editor in a real terminal: tmux runs the fixture program, the test types keys and
// reads the screen back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "testing/tmux.h"

namespace {

// Binary mode keeps the bytes as written, so the exact comparison with out.txt is not altered. A
// file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using zarn::testing::Tmux;

// The pane runs the fixture, then records the terminal mode it left behind.
std::string paneCommand(const Tmux& t) {
  // The parts are joined by semicolons, so stty and touch run even when the fixture exits with an
  // error. The done file comes last: once it exists, out.txt and stty.txt are complete. The sleep
  // keeps the pane open so the screen can still be read.
  return std::string(ZARN_FIXTURE) + " " + t.dir + "/in.json " + t.dir + "/out.txt; stty -a > " + t.dir +
         "/stty.txt; touch " + t.dir + "/done; sleep 60";
}

// stty prints a disabled flag with a leading dash, so whole words are compared: a plain text
// search for echo would also match -echo.
void expectCookedMode(const std::string& stty) {
  std::istringstream words(stty);
  std::set<std::string> seen;
  // Words that end a group carry a semicolon, which is cut off. Extraction yields at least one
  // character, so back() has something to read.
  for (std::string w; words >> w;) seen.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
  for (const char* flag : {"icanon", "echo", "isig", "icrnl", "opost"}) {
    EXPECT_TRUE(seen.count(flag)) << flag << " in\n" << stty;
    EXPECT_FALSE(seen.count(std::string("-") + flag)) << flag << " in\n" << stty;
  }
}

TEST(JSONEditorTerminal, EditsAndConfirmsADocument) {
  Tmux t;
  writeFile(t.dir + "/in.json", R"({"name": "web", "port": 8080, "tags": ["a", "b"], "ratio": 1.50})");
  t.Start(paneCommand(t), 80, 24);
  ASSERT_TRUE(t.WaitForText("edit — ↑/↓ move · Enter edit")) << t.Screen();
  // The ratio must still read 1.50: the editor keeps the number's own text instead of printing
  // 1.5.
  EXPECT_NE(t.Screen().find("  \"ratio\": 1.50"), std::string::npos) << t.Screen();

  // Move to the port's value and change it.
  t.Keys("j j j Enter");
  // Keys and values are separate stops: from the name key, three steps pass the name value and the
  // port key and land on 8080. Waiting for the screen before typing on keeps keys from reaching
  // the wrong mode.
  ASSERT_TRUE(t.WaitForText("› 8080")) << t.Screen();
  EXPECT_NE(t.Screen().find("edit (value) — Enter apply · Esc cancel"), std::string::npos);
  t.Keys("C-u");
  t.Type("9090");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("\"port\": 9090,")) << t.Screen();

  // Add an entry after it, name it and give it a value.
  t.Keys("a");
  ASSERT_TRUE(t.WaitForText("\"newKey\": null,")) << t.Screen();
  t.Keys("Enter C-u");
  t.Type("debug");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("\"debug\": null,")) << t.Screen();
  t.Keys("j Enter C-u");
  t.Type("true");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForText("\"debug\": true,")) << t.Screen();

  // Raw mode shows the text with line numbers; save goes through the preview.
  t.Keys("Tab");
  ASSERT_TRUE(t.WaitForText("edit (raw) — Ctrl-D validate & preview")) << t.Screen();
  EXPECT_NE(t.Screen().find("  3 ┃   \"port\": 9090,"), std::string::npos) << t.Screen();
  t.Keys("C-d");
  ASSERT_TRUE(t.WaitForText("Preview — Enter or Ctrl-D to confirm, Esc to keep editing")) << t.Screen();
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitForFile(t.dir + "/done")) << t.Screen();

  // The text after OK is the indented document with the new entry right after port, 1.50 unchanged
  // and no newline at the end.
  EXPECT_EQ(readFile(t.dir + "/out.txt"),
            "OK\n{\n  \"name\": \"web\",\n  \"port\": 9090,\n  \"debug\": true,\n  \"tags\": [\n    \"a\",\n"
            "    \"b\"\n  ],\n  \"ratio\": 1.50\n}");
  expectCookedMode(readFile(t.dir + "/stty.txt"));
  EXPECT_EQ(t.Screen().find("edit —"), std::string::npos) << "left the alternate screen";
}

// Counts the screen rows taken by the document: blank rows are skipped, and so is the header,
// which contains the word edit between spaces.
int treeLines(const std::string& screen) {
  int n = 0;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find(" edit ") == std::string::npos) n++;
  }
  return n;
}

TEST(JSONEditorTerminal, ResizeRelaysOutAndCtrlCRestoresTheTerminal) {
  Tmux t;
  std::string doc = "{\"items\": [";
  // Forty numbers take 44 rows with their brackets, more than either window size shows, so the
  // tree fills its area both times.
  for (int i = 0; i < 40; i++) doc += (i ? ", " : "") + std::to_string(i);
  writeFile(t.dir + "/in.json", doc + "]}");
  t.Start(paneCommand(t), 80, 24);
  ASSERT_TRUE(t.WaitForText("edit — ↑/↓ move")) << t.Screen();
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return treeLines(s) == 20; })) << t.Screen();

  ASSERT_EQ(t.tmux("resize-window -t t -x 60 -y 14"), 0);
  // Both sizes leave four rows outside the tree: 24 gives 20 and 14 gives 10.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return treeLines(s) == 10; })) << t.Screen();
  // The header is cut to the new width instead of wrapping.
  EXPECT_NE(t.Screen().find("zarn edit — ↑/↓ move · Enter edit · a add · d delete · Tab r\n"), std::string::npos)
      << t.Screen();

  t.Keys("C-c");
  ASSERT_TRUE(t.WaitForFile(t.dir + "/done")) << t.Screen();
  // The fixture wrote this itself, so Ctrl-C reached the editor as a key and ended it in order
  // rather than killing the process.
  EXPECT_EQ(readFile(t.dir + "/out.txt"), "ERR\nzarn: edit aborted");
  expectCookedMode(readFile(t.dir + "/stty.txt"));
}

}  // namespace
