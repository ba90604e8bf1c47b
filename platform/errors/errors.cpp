/*
 * Provides the plain and wrapping error nodes behind New and Wrap, and the chain search Is. Nodes
 * are shared and const, so copying an Error shares its node and keeps its identity.
 */
#include "platform/errors/errors.h"

namespace zarn::platform::errors {

Error ErrorBase::Unwrap() const { return Error(); }
bool ErrorBase::Is(const Error&) const { return false; }

namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(std::string text, Error inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return inner_; }

 private:
  std::string text_;
  Error inner_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<const textError>(std::move(text))); }

Error Wrap(std::string text, Error inner) {
  return Error(std::make_shared<const wrapError>(std::move(text), std::move(inner)));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil error, since the loop below never visits nil.
  if (!target) return !err;
  for (Error e = err; e; e = e.get()->Unwrap()) {
    // Each node is tried by identity first, then asked whether it claims to be the target.
    if (e == target || e.get()->Is(target)) return true;
  }
  return false;
}

}  // namespace zarn::platform::errors
