#include <algorithm>
#include <atomic>
#include <thread>

#include "cli/remote/remote.h"

namespace zarn::cli::remote {

platform::json::Value ToJSON(const CommandResult& r) {
  platform::json::Value v = platform::json::Value::object();
  v["host"] = r.Host;
  if (!r.Stdout.empty()) v["stdout"] = r.Stdout;
  if (!r.Stderr.empty()) v["stderr"] = r.Stderr;
  v["exit_code"] = r.ExitCode;
  if (!r.Error.empty()) v["error"] = r.Error;
  if (r.Skipped) v["skipped"] = true;
  return v;
}

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<CommandResult> RunMany(const Context& ctx, const Runner& runner, const std::vector<Target>& targets,
                                   const std::string& command, const SSHOptions& opts, int concurrency,
                                   bool exitOnError) {
  std::vector<CommandResult> results(targets.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= targets.size()) return;
      if (stop.load() || ctx.Done()) {
        results[i].Host = targets[i].Host;
        results[i].Skipped = true;
        continue;
      }
      results[i] = runner.Run(ctx, targets[i], command, opts);
      if (exitOnError && results[i].ExitCode != 0) stop.store(true);
    }
  };
  size_t n = std::min<size_t>(static_cast<size_t>(std::max(1, concurrency)), std::max<size_t>(1, targets.size()));
  std::vector<std::thread> workers;
  for (size_t i = 1; i < n; i++) workers.emplace_back(worker);
  worker();
  for (auto& t : workers) t.join();
  return results;
}

}  // namespace zarn::cli::remote
