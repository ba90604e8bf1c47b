// Runs the built program in a real terminal (a private tmux) against a ServerHome, for the
// commands that open an editor: the test drives the keys, then reads what the program wrote.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e.h"
#include "testing/tmux.h"

namespace zarn::testing::e2e {

struct TerminalRun {
  std::string out, err, status;  // status as the shell printed it, e.g. "0\n"
};

// Output goes to files, so the editor takes the terminal itself. `ready` is a text the first
// screen shows; keys runs once it is there.
inline TerminalRun runInTerminal(const ServerHome& h, const std::vector<std::string>& args, const std::string& ready,
                                 const std::function<void(Tmux&)>& keys) {
  Tmux t;
  std::string cmd = "cd " + ShellQuote(h.dir.string()) + " && env -u ZARN_PROFILE -u HULO_PROFILE -u ZARN_SECRET_FILE " +
                    "-u HULO_SECRET_FILE HOME=" + ShellQuote(h.dir.string()) + " " + ZARN_BIN;
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " >" + t.dir + "/out 2>" + t.dir + "/err; echo $? >" + t.dir + "/status.tmp; mv " + t.dir + "/status.tmp " +
         t.dir + "/status; sleep 60";
  t.Start(cmd, 80, 24);
  TerminalRun r;
  if (!t.WaitForText(ready)) {
    ADD_FAILURE() << "the editor never showed \"" << ready << "\":\n" << t.Screen();
    return r;
  }
  keys(t);
  EXPECT_TRUE(t.WaitForFile(t.dir + "/status")) << t.Screen();
  return TerminalRun{readFile(t.dir + "/out"), readFile(t.dir + "/err"), readFile(t.dir + "/status")};
}

// afterExit ends a pane command for a full-screen program: its standard error, exit status
// and the terminal mode it left behind go to files for expectRestored.
inline std::string afterExit(const Tmux& t) {
  return " 2>" + t.dir + "/err.txt; echo EXITED=$? > " + t.dir + "/status.txt; stty -a > " + t.dir +
         "/stty.txt; echo EXITED; sleep 60";
}

// expectRestored waits for the program to end with status 0 and checks that it gave the
// terminal back: line editing, echo and signals on, the alternate screen (which showed
// `leftover`) gone.
inline void expectRestored(Tmux& t, const std::string& leftover) {
  ASSERT_TRUE(t.WaitForFile(t.dir + "/status.txt")) << t.Screen();
  ASSERT_TRUE(t.WaitForText("EXITED")) << t.Screen();
  EXPECT_EQ(readFile(t.dir + "/status.txt"), "EXITED=0\n") << readFile(t.dir + "/err.txt");
  std::istringstream words(readFile(t.dir + "/stty.txt"));
  std::set<std::string> seen;
  for (std::string w; words >> w;) seen.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
  for (const char* flag : {"icanon", "echo", "isig", "icrnl", "opost"}) EXPECT_TRUE(seen.count(flag)) << flag;
  EXPECT_EQ(t.Screen().find(leftover), std::string::npos) << "left the alternate screen\n" << t.Screen();
}

// esc sends a lone Escape: a key that follows it at once would read as alt+key.
inline void esc(Tmux& t) {
  t.Keys("Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace zarn::testing::e2e
