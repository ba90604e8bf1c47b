// The community site's errors: the typed error for every reply outside 200-299 and the
// sentinels callers branch on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::vendry_api {

extern const Error ErrNotFound;         // "vendry: not found"
extern const Error ErrUnauthorized;     // "vendry: unauthorized"
extern const Error ErrForbidden;        // "vendry: forbidden"
extern const Error ErrInvalidData;      // "vendry: invalid data"
extern const Error ErrInvalidArgument;  // "vendry: invalid argument"
extern const Error ErrWriteNeedsAuth;   // "vendry: write requires Username and Key"

// ErrorResponse is a reply the site gave with a failure status.
class ErrorResponse final : public platform::errors::ErrorBase {
 public:
  ErrorResponse(std::string method, std::string path, int status, std::string code,
                std::vector<std::string> messages)
      : Method(std::move(method)),
        Path(std::move(path)),
        StatusCode(status),
        Code(std::move(code)),
        Messages(std::move(messages)) {}

  std::string Message() const override;
  // Unwrap gives the sentinel of the site's error code, else of the status, else nil.
  Error Unwrap() const override;

  std::string Method;
  std::string Path;  // the request path as the caller passed it
  int StatusCode;
  std::string Code;  // the site's error_code
  std::vector<std::string> Messages;
};

// newErrorResponse reads the site's error body; a body that says nothing the site's way
// (an HTML page from a proxy, say) becomes the one message, trimmed.
Error newErrorResponse(std::string method, std::string path, int status, std::string_view body);

}  // namespace zarn::vendry_api
