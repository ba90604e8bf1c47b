// An RSA private key held by OpenSSL, shared by both request-signing protocols.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "platform/errors/errors.h"

namespace zarn::api::signing {

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of k.
  explicit PrivateKey(EVP_PKEY* k);

  // Generate makes a fresh RSA key (set-up, tests and the local server).
  static Result<PrivateKey> Generate(int bits);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  // Bits is the modulus length in bits.
  int Bits() const;

  // PublicKeyPEM is the PKIX ("BEGIN PUBLIC KEY") form of the public half.
  std::string PublicKeyPEM() const;
  // PrivateKeyPEM is the PKCS#1 ("BEGIN RSA PRIVATE KEY") form.
  std::string PrivateKeyPEM() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// ParsePrivateKey reads the first PEM block as an RSA private key, PKCS#1 or else PKCS#8.
// Both API libraries read keys through it; pkg prefixes the error texts ("zarn", "vendry").
Result<PrivateKey> ParsePrivateKey(std::string_view pem, std::string_view pkg);
// LoadPrivateKeyFile reads a whole key file and parses it.
Result<PrivateKey> LoadPrivateKeyFile(const std::string& path, std::string_view pkg);

// Base64 in the standard alphabet with padding.
std::string Base64(std::string_view bytes);

// The most recent OpenSSL error as text ("unknown error" when the queue is empty);
// clears the queue.
std::string OpenSSLError();

}  // namespace zarn::api::signing

namespace zarn::api::signing {

// Headers in the order they were set; names as the protocol writes them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// AppendAuthorization cuts a Base64 signature into 60-character pieces and adds them as
// X-Ops-Authorization-1, -2, ...
void AppendAuthorization(Headers& h, std::string_view signatureB64);

// CanonicalPath collapses runs of slashes and drops one trailing slash; the empty path is "/".
std::string CanonicalPath(std::string_view path);

}  // namespace zarn::api::signing
