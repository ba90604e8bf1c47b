// Request signing for the server API (protocol version 1.3: SHA-256, signature over a
// digest of the canonical request).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::api::signing {

// SignHeaders returns the X-Ops headers for one request. The path is as sent, without its
// query string; an empty serverAPIVersion announces "1".
Result<Headers> SignHeaders(const PrivateKey& key, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view userID,
                            std::string_view timestamp, std::string_view serverAPIVersion);

// ContentHash is the Base64 SHA-256 digest of the body.
std::string ContentHash(std::string_view body);

}  // namespace zarn::api::signing
