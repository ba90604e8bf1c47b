// Runs the built program in a real terminal (a private tmux) against a ServerHome, for the
// commands that open an editor: the test drives the keys, then reads what the program wrote.
#pragma once

#include <functional>
#include <string>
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

}  // namespace zarn::testing::e2e
