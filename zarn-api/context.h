// Context carries a call's cancellation, deadline and request-scoped values across the
// API library. Copies share their cancellation state; derived contexts end when their
// parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/errors.h"

namespace zarn::api {

// The errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Done reports whether the context has ended; Err says why (nil while it runs).
  bool Done() const { return !Err().nil(); }
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Wait blocks for d, or less when the context ends first; true when the whole time passed.
  bool Wait(std::chrono::nanoseconds d) const;

  // The server API version a request announces ("" when none was asked for).
  const std::string& APIVersion() const { return apiVersion_; }

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                              std::chrono::nanoseconds d);
  friend Context WithAPIVersion(const Context& parent, std::string version);

  struct node;

 private:
  std::shared_ptr<node> node_;
  std::string apiVersion_;
};

// WithCancel derives a context ended by calling the returned function (or by its parent).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// WithTimeout derives a context that also ends after d.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
// WithAPIVersion derives a context whose requests announce the given server API version.
Context WithAPIVersion(const Context& parent, std::string version);

}  // namespace zarn::api
