// Errors are values: an Error carries its text and, optionally, the error it wraps.
// Callers branch on identity (Is) or type (As), never on text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace zarn::platform::errors {

class Error;

// Base of every error node. Typed errors derive from it and are found with As<T>.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The next error in the chain, or a nil Error.
  virtual Error Unwrap() const;
  // Lets a typed error claim equality with a sentinel (for example a status code error
  // that "is" ErrNotFound) without wrapping it.
  virtual bool Is(const Error& target) const;
};

// A shared, immutable handle to an error node. A default-constructed Error is nil.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool nil() const { return node_ == nullptr; }
  std::string message() const { return node_ ? node_->Message() : std::string("<nil>"); }
  const ErrorBase* get() const { return node_.get(); }
  const std::shared_ptr<const ErrorBase>& node() const { return node_; }

  // Identity, not text: two errors are the same when they share a node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorBase> node_;
};

// New makes an error with a fixed text (also how sentinels are declared).
Error New(std::string text);

// Wrap makes an error whose text is `text` and which wraps `inner`.
Error Wrap(std::string text, Error inner);

// Errorf formats with fmt's {} placeholders. An Error argument prints as its text, and
// the first Error argument becomes the wrapped error (like %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// Is reports whether err or any error it wraps is target (by identity) or claims to be.
bool Is(const Error& err, const Error& target);

// As finds the first error of type T in the chain.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.get()->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// Unwrap returns the wrapped error, or nil.
inline Error Unwrap(const Error& err) { return err ? err.get()->Unwrap() : Error(); }

// Make constructs a typed error node and returns it as an Error.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace detail {
template <typename T>
void pick_wrapped(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out && v) out = v;
  }
}
}  // namespace detail

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error wrapped;
  (detail::pick_wrapped(wrapped, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (wrapped) return Wrap(std::move(text), wrapped);
  return New(std::move(text));
}

}  // namespace zarn::platform::errors

template <>
struct fmt::formatter<zarn::platform::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::platform::errors::Error& e, Ctx& ctx) const {
    std::string m = e.message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};

namespace zarn {
using platform::errors::Error;
// Result<T> is a value or an Error; Result<void> is "error or nothing".
template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(platform::errors::Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }
}  // namespace zarn

// Propagate an error from a Result/Status expression; yields the value otherwise.
#define ZARN_TRY(var, expr)                                           \
  auto var##_result_ = (expr);                                        \
  if (!var##_result_) return ::tl::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)
#define ZARN_CHECK(expr)                                       \
  do {                                                         \
    auto zarn_check_r_ = (expr);                               \
    if (!zarn_check_r_) return ::tl::unexpected(zarn_check_r_.error()); \
  } while (0)
