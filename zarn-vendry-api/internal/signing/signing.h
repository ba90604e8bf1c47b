// Request signing for the community site (protocol version 1.1 with SHA-1: hashed path and
// user id, raw RSA signature over the canonical text).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::vendry_api::signing {

using api::signing::Headers;
using api::signing::PrivateKey;

// SignHeaders returns the X-Ops headers for one request; body is the bytes whose hash the
// site expects.
Result<Headers> SignHeaders(const PrivateKey& key, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view userID,
                            std::string_view timestamp);

// CanonicalRequest is the five-line text that is signed.
std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view body,
                             std::string_view userID, std::string_view timestamp);

// hashString is the Base64 SHA-1 digest of its input.
std::string hashString(std::string_view bytes);

std::string CanonicalPath(std::string_view path);

}  // namespace zarn::vendry_api::signing
