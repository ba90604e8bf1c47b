// Reading the RSA private key a client signs with.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "zarn-api/internal/signing/key.h"

namespace zarn::api {

using signing::PrivateKey;

// ParseKey reads the first PEM block as an RSA private key in PKCS#1 or PKCS#8 form.
Result<PrivateKey> ParseKey(std::string_view pem);

// LoadKeyFile reads a whole key file and parses it.
Result<PrivateKey> LoadKeyFile(const std::string& path);

// KeyPair holds the two PEM texts of a new key: the private half in PKCS#1
// ("RSA PRIVATE KEY") form and the public half in PKIX ("PUBLIC KEY") form.
struct KeyPair {
  std::string PrivateKeyPEM;
  std::string PublicKeyPEM;
};

// GenerateKeyPair makes a 2048-bit RSA key from the system's secure random source.
Result<KeyPair> GenerateKeyPair();

}  // namespace zarn::api
