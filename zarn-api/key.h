// Reading the RSA private key a client signs with.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::api {

using signing::PrivateKey;

// ParseKey reads the first PEM block as an RSA private key in PKCS#1 or PKCS#8 form.
Result<PrivateKey> ParseKey(std::string_view pem);

}  // namespace zarn::api
