// Reading the RSA private key that signs uploads to the site.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::vendry_api {

using api::signing::PrivateKey;

// ParseKey reads the first PEM block as an RSA private key in PKCS#1 or PKCS#8 form.
Result<PrivateKey> ParseKey(std::string_view pem);

// LoadKeyFile reads a whole key file and parses it.
Result<PrivateKey> LoadKeyFile(const std::string& path);

}  // namespace zarn::vendry_api
