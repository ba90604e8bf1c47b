// Bounded parallel jobs: file transfers and other batches that may run side by side.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "zarn-api/context.h"

namespace zarn::api {

// The most jobs that run at once.
inline constexpr int kMaxParallelJobs = 8;

// parallelRun runs fn(ctx, i) for i in [0, n), at most kMaxParallelJobs at a time, started
// in index order. The first failure is kept and cancels the context the other jobs see, so
// jobs not yet started are skipped. The result is that first failure, else the caller's
// cancellation, else success.
Status parallelRun(const Context& ctx, size_t n, const std::function<Status(const Context&, size_t)>& fn);

// parallelForEach runs fn(ctx, job) for every job, as parallelRun does. Jobs finish in any
// order and return nothing but their error; each writes its own output.
template <typename Job, typename Fn>
Status parallelForEach(const Context& ctx, const std::vector<Job>& jobs, Fn&& fn) {
  return parallelRun(ctx, jobs.size(),
                     [&](const Context& c, size_t i) -> Status { return fn(c, jobs[i]); });
}

}  // namespace zarn::api
