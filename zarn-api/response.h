// What every server call gives back: the reply (when one came) and the decoded value or
// the error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "zarn-api/http.h"

namespace zarn::api {

struct ServerAPIVersion {
  int Min = 0;
  int Max = 0;
  int Request = 0;
  int Response = 0;
};

// Response is a reply that came back: its head and body (already read) and its status.
struct Response {
  std::shared_ptr<const HTTPResponse> HTTP;
  int StatusCode = 0;

  // ServerAPIVersion reads the X-Ops-Server-API-Version reply header; nothing when it is
  // absent or unusable.
  std::optional<api::ServerAPIVersion> ServerAPIVersion() const;
};

// Outcome is what a call gives back: a value, the reply when one came (also on error), and
// the error.
template <typename T>
struct Outcome {
  T value{};
  std::optional<Response> response;
  Error err;

  bool ok() const { return err.nil(); }
  Result<T> result() && {
    if (err) return Fail(err);
    return std::move(value);
  }
};

// Nothing is the value of calls whose reply is dropped.
struct Nothing {};

// NameURLs is a collection listing: each object's name and its URL on the server.
using NameURLs = std::map<std::string, std::string>;

}  // namespace zarn::api
