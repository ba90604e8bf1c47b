// A private tmux server (its own socket) with one session, for tests that drive the program
// in a real terminal: send keys, read the screen back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace zarn::testing {

// One word for sh, whatever the text holds.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The session is killed, and its folder removed, at the end.
class Tmux {
 public:
  Tmux() {
    char tmpl[] = "/tmp/zarn-tmux-XXXXXX";
    dir = mkdtemp(tmpl);
    sock_ = dir + "/sock";
  }
  ~Tmux() {
    tmux("kill-server");
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  int tmux(const std::string& args) {
    return std::system(("tmux -S '" + sock_ + "' -f /dev/null " + args + " >/dev/null 2>&1").c_str());
  }
  // The command reaches the pane's shell as written: quoted here, so `$?` and the like are
  // not expanded by the shell that starts tmux.
  void Start(const std::string& command, int w, int h) {
    ASSERT_EQ(tmux("new-session -d -s t -x " + std::to_string(w) + " -y " + std::to_string(h) + " " + ShellQuote(command)), 0);
  }
  void Keys(const std::string& keys) { ASSERT_EQ(tmux("send-keys -t t " + keys), 0); }
  void Type(const std::string& text) { ASSERT_EQ(tmux("send-keys -t t -l " + ShellQuote(text)), 0); }
  std::string Screen() {
    std::string out;
    FILE* p = popen(("tmux -S '" + sock_ + "' capture-pane -p -t t 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // Waits up to ten seconds for the screen to satisfy pred.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    for (int i = 0; i < 200; i++) {
      if (pred(Screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  bool WaitForFile(const std::string& path) {
    struct stat st;
    for (int i = 0; i < 200; i++) {
      if (stat(path.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir;

 private:
  std::string sock_;
};

}  // namespace zarn::testing
