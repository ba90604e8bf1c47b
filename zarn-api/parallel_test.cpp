/*
 * Checks the limits and the cancellation of parallelForEach with real threads. Jobs hold their
 * slots until shared atomic counters show that all eight are busy, which makes the overlap certain
 * instead of a matter of timing. The counters are read for the final checks after the call
 * returns, when its workers have been joined.
 */
#include "zarn-api/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace zarn::api {
namespace {

using namespace std::chrono_literals;
using platform::errors::Is;
using platform::errors::New;

// waitFor polls cond for at most a few seconds.
bool waitFor(const std::function<bool()>& cond) {
  // Each sleep lasts at least 1 ms, so the limit is about five seconds or somewhat more. The check
  // after the loop catches a condition met during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(ParallelForEach, NeverRunsMoreThanEightJobsAtOnce) {
  std::vector<int> jobs(60);
  std::iota(jobs.begin(), jobs.end(), 0);
  std::atomic<int> running{0}, peak{0}, done{0};
  auto st = parallelForEach(Context(), jobs, [&](const Context&, int job) -> Status {
    int now = ++running;
    // Raises peak to now without losing a higher value from another thread. A failed exchange
    // reloads seen, and the loop ends once seen is at least now.
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // the first jobs hold their slots until every slot is taken, so a ninth would show
    if (job < 8) waitFor([&] { return peak.load() >= 8; });
    std::this_thread::sleep_for(1ms);
    --running;
    ++done;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(done.load(), 60);
  EXPECT_EQ(peak.load(), 8);
}

TEST(ParallelForEach, ThirdJobFailingCancelsTheRest) {
  std::vector<int> jobs(20);
  std::iota(jobs.begin(), jobs.end(), 0);
  const Error boom = New("job 2 failed");
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> sawCancel{0};

  auto st = parallelForEach(Context(), jobs, [&](const Context& ctx, int job) -> Status {
    {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(job);
    }
    ++started;
    if (job == 2) {
      // fail only once every slot is taken, so that later jobs are waiting for one
      EXPECT_TRUE(waitFor([&] { return started.load() == 8; }));
      return Fail(boom);
    }
    // The other seven jobs block here until job 2 fails; a false return from Wait is counted as a
    // seen cancellation. That gives 8 - 1 = 7 below.
    if (!ctx.Wait(10s)) ++sawCancel;
    return Ok();
  });

  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom)) << st.error().message();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ran.size(), 8u);
  for (int job : ran) EXPECT_LT(job, 8) << "job " << job << " ran after the failure";
  EXPECT_EQ(sawCancel.load(), 7);
}

TEST(ParallelForEach, EmptyListAndCallerCancellation) {
  EXPECT_TRUE(parallelForEach(Context(), std::vector<int>{}, [](const Context&, int) -> Status {
    ADD_FAILURE() << "no job to run";
    return Ok();
  }));

  // The context is cancelled before the run, so workers stop before taking a job, and the caller's
  // own cancellation becomes the result.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::atomic<int> ran{0};
  auto st = parallelForEach(ctx, std::vector<int>{1, 2, 3}, [&](const Context&, int) -> Status {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace zarn::api
