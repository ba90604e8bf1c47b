#include "zarn-api/internal/signing/signing.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

namespace zarn::api::signing {

std::string ContentHash(std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

namespace {

Result<std::string> signSHA256(const PrivateKey& key, std::string_view text) {
  if (!key) return Fail(platform::errors::New("signing: no private key"));
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, md, sizeof md) <= 0) {
    return Failf("signing: {}", platform::errors::New(OpenSSLError()));
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, md, sizeof md) <= 0) {
    return Failf("signing: {}", platform::errors::New(OpenSSLError()));
  }
  sig.resize(len);
  return sig;
}

}  // namespace

Result<Headers> SignHeaders(const PrivateKey& key, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view userID,
                            std::string_view timestamp, std::string_view serverAPIVersion) {
  std::string hash = ContentHash(body);
  std::string version = serverAPIVersion.empty() ? "1" : std::string(serverAPIVersion);
  std::string canonical = fmt::format(
      "Method:{}\nPath:{}\nX-Ops-Content-Hash:{}\nX-Ops-Sign:version=1.3\nX-Ops-Timestamp:{}\n"
      "X-Ops-UserId:{}\nX-Ops-Server-API-Version:{}",
      method, CanonicalPath(path), hash, timestamp, userID, version);
  ZARN_TRY(sig, signSHA256(key, canonical));

  Headers h;
  h.emplace_back("X-Ops-Sign", "version=1.3");
  h.emplace_back("X-Ops-UserId", std::string(userID));
  h.emplace_back("X-Ops-Timestamp", std::string(timestamp));
  h.emplace_back("X-Ops-Content-Hash", hash);
  h.emplace_back("X-Ops-Server-API-Version", version);
  AppendAuthorization(h, Base64(sig));
  return h;
}

}  // namespace zarn::api::signing
