// Progress of file transfers on a terminal's standard error.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "apps/zarn/cmd/cmd.h"
#include "platform/term/term.h"
#include "zarn-api/cookbooks.h"

namespace zarn::cmd {

inline std::string sizeText(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// progressLine keeps one line on a terminal's standard error up to date while files move;
// anywhere else it stays silent, so redirected output holds only the results.
class progressLine {
 public:
  progressLine(Command& cmd, std::string verb, std::string what)
      : err_(cmd.Err()), verb_(std::move(verb)), what_(std::move(what)),
        on_(platform::term::IsTerminal(cmd.Err().Fd())) {}
  ~progressLine() { finish(); }

  api::TransferProgress listener() {
    if (!on_) return {};
    return [this](const api::TransferCounts& c) { show(c); };
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) (void)err_.Write("\n");
    shown_ = false;
  }

 private:
  void show(const api::TransferCounts& c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    bool last = c.Files == c.FilesTotal;
    if (shown_ && !last && now - at_ < std::chrono::milliseconds(100)) return;
    at_ = now;
    std::string bytes = sizeText(c.Bytes);
    if (c.BytesTotal) bytes += " of " + sizeText(c.BytesTotal);
    (void)err_.Write(fmt::format("\r{} {}: {}/{} files, {}\33[K", verb_, what_, c.Files, c.FilesTotal, bytes));
    shown_ = true;
  }

  platform::io::Writer& err_;
  std::string verb_, what_;
  bool on_;
  std::mutex mu_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace zarn::cmd
