// How long `zarn version` takes from start to exit, next to /bin/true in the same run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/process/process.h"

namespace {

// Runs the command to completion again and again, one process at a time, and returns the middle of
// the sorted wall times. With an even count that is the upper of the two middle values: 200 runs
// give t[100], the 101st smallest.
double medianMillis(const std::vector<std::string>& argv, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    auto r = zarn::platform::process::Run(argv);
    auto end = std::chrono::steady_clock::now();
    // A failed start or a nonzero exit ends the whole benchmark, since a process that gives up
    // early would otherwise count as a fast run.
    if (!r || r->exitCode != 0) {
      fmt::print(stderr, "bench: {} failed\n", argv[0]);
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string zarn = std::string(ZARN_BUILD_DIR) + "/bin/zarn";
  medianMillis({zarn, "version"}, 5);  // warm the page cache
  double ours = medianMillis({zarn, "version"}, runs);
  double peer = medianMillis({"/bin/true"}, runs);
  fmt::print("zarn version: {:.3f} ms   /bin/true: {:.3f} ms   ratio: {:.2f}x  (median of {} runs)\n", ours, peer,
             ours / peer, runs);
}
