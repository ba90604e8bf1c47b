// The errors of the server API: a typed error for every failure status, its sentinels, and
// the wrapper that marks failures in talking to the server.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::api {

using platform::errors::ErrorBase;

extern const Error ErrBadRequest;    // 400
extern const Error ErrUnauthorized;  // 401
extern const Error ErrForbidden;     // 403
extern const Error ErrNotFound;      // 404
extern const Error ErrConflict;      // 409
extern const Error ErrNoServerAPIVersion;

// ErrorResponse is the error for every reply outside 200-299.
class ErrorResponse final : public ErrorBase {
 public:
  ErrorResponse(std::string method, std::string path, int status, std::vector<std::string> messages)
      : Method(std::move(method)), Path(std::move(path)), StatusCode(status), Messages(std::move(messages)) {}

  std::string Message() const override;
  // Unwrap gives the sentinel of the status, or nil.
  Error Unwrap() const override;
  // ServerMessage is the server's messages joined by "; ".
  std::string ServerMessage() const;

  std::string Method;
  std::string Path;  // the request path for API requests, the full URL for transfers
  int StatusCode;
  std::vector<std::string> Messages;
};

// newErrorResponse reads the messages out of an error reply body.
Error newErrorResponse(std::string method, std::string path, int status, std::string_view body);

// TransportError marks a failure in talking to the server (connecting, sending, reading the
// reply); only these are candidates for a retry. Its text is the wrapped error's.
class TransportError final : public ErrorBase {
 public:
  explicit TransportError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

Error transportErr(Error err);

// isPermanentTLSError: failures that another attempt cannot cure.
bool isPermanentTLSError(const Error& err);
// isRetriable: a transport failure that is neither a cancellation, a deadline, nor a
// permanent TLS failure.
bool isRetriable(const Error& err);

}  // namespace zarn::api
