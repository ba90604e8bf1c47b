// What the local servers' programs share: reading their command lines, telling a watcher the
// port, and running until SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/fsutil/fsutil.h"

namespace zarn::testing::program {

// StopSignals blocks SIGINT and SIGTERM in the calling thread and in every thread it starts
// afterwards, so that WaitForStop is the one place that takes them. Call it before any thread.
inline sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline void WaitForStop(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
}

// ParseCount reads a whole decimal number no larger than max; anything else is refused.
inline bool ParseCount(const std::string& text, int max, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) return false;
  out = v;
  return true;
}

inline bool ReadText(const std::string& path, std::string& out) {
  auto data = platform::fsutil::ReadFile(path);
  if (!data) return false;
  out = std::move(*data);
  return true;
}

// Announce tells whoever started the program where it listens: the port in portFile (when one
// is named; replaced whole, so a watcher never reads half a number) and a line on stdout.
inline bool Announce(const char* program, const std::string& portFile, int port, const std::string& url) {
  if (!portFile.empty()) {
    if (auto st = platform::fsutil::WriteFileAtomic(portFile, std::to_string(port) + "\n", 0644); !st) {
      std::fprintf(stderr, "%s: write %s: %s\n", program, portFile.c_str(), st.error().message().c_str());
      return false;
    }
  }
  std::printf("%s: listening on %s\n", program, url.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace zarn::testing::program
