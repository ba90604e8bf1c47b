/*
 * Builds the signed headers for one request. SignHeaders has CanonicalRequest lay out the method,
 * hashes and timestamp as text, checks that the key can hold it, signs it with RSA and passes the
 * Base64 signature on to become the authorization headers. The same body, user id and timestamp
 * feed both the text and the headers, so the two agree.
 */
#include "zarn-vendry-api/internal/signing/signing.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

namespace zarn::vendry_api::signing {

using api::signing::Base64;
using api::signing::OpenSSLError;

std::string hashString(std::string_view bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string CanonicalPath(std::string_view path) { return api::signing::CanonicalPath(path); }

// Path, body and user id shrink to 28 characters each whatever their length, which keeps the text
// small enough for one RSA block. No newline follows the last line.
std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view body,
                             std::string_view userID, std::string_view timestamp) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return fmt::format("Method:{}\nHashed Path:{}\nX-Ops-Content-Hash:{}\nX-Ops-Timestamp:{}\nX-Ops-UserId:{}",
                     upper, hashString(CanonicalPath(path)), hashString(body), timestamp,
                     hashString(userID));
}

Result<Headers> SignHeaders(const PrivateKey& key, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view userID,
                            std::string_view timestamp) {
  if (!key) return Fail(platform::errors::New("signing: no private key"));
  std::string canonical = CanonicalRequest(method, path, body, userID, timestamp);

  // PKCS#1 type 1 padding needs 11 bytes of the modulus.
  int bits = key.Bits();
  // A 2048-bit key gives k = 256 and room for 245 bytes. Checking before signing lets the caller
  // see both sizes instead of a bare OpenSSL error.
  int k = (bits + 7) / 8;
  if (static_cast<long>(canonical.size()) > k - 11) {
    return Failf(
        "signing: RSA key too small: canonical request is {} bytes but a {}-bit key can sign at most "
        "{}; use a 2048-bit (or larger) key",
        canonical.size(), k * 8, k - 11);
  }

  // The classic private-key operation over the text itself: no digest, no DigestInfo.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  auto in = reinterpret_cast<const unsigned char*>(canonical.data());
  size_t len = 0;
  // With a null output buffer the last call only reports the largest signature size in len, which
  // sizes sig below.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, in, canonical.size()) <= 0) {
    return Failf("signing: {}", platform::errors::New(OpenSSLError()));
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, canonical.size()) <= 0) {
    return Failf("signing: {}", platform::errors::New(OpenSSLError()));
  }
  // The second call sets len to the bytes written, which may be fewer than first reported.
  sig.resize(len);

  Headers h;
  h.emplace_back("X-Ops-Sign", "algorithm=sha1;version=1.1;");
  h.emplace_back("X-Ops-UserId", std::string(userID));
  h.emplace_back("X-Ops-Timestamp", std::string(timestamp));
  h.emplace_back("X-Ops-Content-Hash", hashString(body));
  h.emplace_back("X-Ops-Server-API-Version", "1");
  api::signing::AppendAuthorization(h, Base64(sig));
  return h;
}

}  // namespace zarn::vendry_api::signing
