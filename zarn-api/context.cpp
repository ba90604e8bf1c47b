#include "zarn-api/context.h"

#include <condition_variable>
#include <mutex>

namespace zarn::api {

const Error ErrCanceled = platform::errors::New("context canceled");
const Error ErrDeadlineExceeded = platform::errors::New("context deadline exceeded");

namespace {
// One lock and condition for all contexts: cancellation is rare, and this lets a waiter
// on a child wake when any ancestor is cancelled.
std::mutex mu;
std::condition_variable cv;
}  // namespace

struct Context::node {
  std::shared_ptr<node> parent;
  std::optional<Clock::time_point> deadline;
  Error err;  // set once, under mu
};

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu);
  auto now = Clock::now();
  for (auto n = node_; n; n = n->parent) {
    if (n->err) return n->err;
    if (n->deadline && now >= *n->deadline) return ErrDeadlineExceeded;
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> d;
  for (auto n = node_; n; n = n->parent) {
    if (n->deadline && (!d || *n->deadline < *d)) d = n->deadline;
  }
  return d;
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  auto deadline = Deadline();
  std::unique_lock<std::mutex> lock(mu);
  auto cancelled = [&] {
    for (auto n = node_; n; n = n->parent) {
      if (n->err) return true;
    }
    return false;
  };
  for (;;) {
    if (cancelled()) return false;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    if (now >= until) return true;
    auto wake = deadline && *deadline < until ? *deadline : until;
    cv.wait_until(lock, wake);
  }
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c = parent;
  c.node_ = std::make_shared<Context::node>();
  c.node_->parent = parent.node_;
  std::weak_ptr<Context::node> weak = c.node_;
  auto cancel = [weak] {
    if (auto n = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!n->err) n->err = ErrCanceled;
      }
      cv.notify_all();
    }
  };
  return {c, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  auto [c, cancel] = WithCancel(parent);
  c.node_->deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d);
  return {c, cancel};
}

Context WithAPIVersion(const Context& parent, std::string version) {
  Context c = parent;
  c.apiVersion_ = std::move(version);
  return c;
}

}  // namespace zarn::api
