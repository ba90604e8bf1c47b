// URL pieces the API library needs: splitting, checking and path escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::api {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written
  std::string host;      // host and optional port, as written
  std::string path;      // escaped, as written
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
};

// ParseURL splits an absolute or relative URL; it refuses control characters, blanks and
// broken percent-escapes.
Result<URL> ParseURL(std::string_view s);

// PathEscape escapes s for use as one path segment ("/" and "?" are escaped).
std::string PathEscape(std::string_view s);

// PathSegment escapes a name placed into a request path as one segment. The dot segments
// "." and ".." are escaped too, so that no name can climb to another endpoint once the
// path is normalised on its way out.
std::string PathSegment(std::string_view name);

// QueryEscape escapes s for a form-encoded query: a blank becomes "+", everything but
// letters, digits and "-_.~" is percent-escaped.
std::string QueryEscape(std::string_view s);

// PathUnescape undoes percent-escapes; "+" stays a plus.
Result<std::string> PathUnescape(std::string_view s);

// ResolveURL resolves ref against base; nothing when either does not parse.
std::optional<std::string> ResolveURL(const std::string& base, const std::string& ref);

}  // namespace zarn::api
