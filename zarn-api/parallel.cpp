#include "zarn-api/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

namespace zarn::api {

Status parallelRun(const Context& ctx, size_t n, const std::function<Status(const Context&, size_t)>& fn) {
  if (n == 0) return Ok();
  auto [jobCtx, cancel] = WithCancel(ctx);

  std::mutex mu;
  size_t next = 0;  // the next job to start, in list order
  Error first;

  // Each worker holds one slot: it takes the next job while the run is not cancelled.
  auto worker = [&, jobCtx = jobCtx, cancel = cancel] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= n || jobCtx.Done()) return;
        i = next++;
      }
      Status st;
      try {
        st = fn(jobCtx, i);
      } catch (const std::exception& e) {
        st = Fail(platform::errors::New(std::string("zarn: job failed: ") + e.what()));
      }
      if (!st) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = st.error();
        cancel();
      }
    }
  };

  size_t slots = std::min<size_t>(n, kMaxParallelJobs);
  std::vector<std::thread> workers;
  workers.reserve(slots);
  for (size_t i = 0; i < slots; ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  Error err = first ? first : ctx.Err();
  cancel();
  if (err) return Fail(err);
  return Ok();
}

}  // namespace zarn::api
