#include "zarn-api/key.h"

#include "platform/fsutil/fsutil.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zarn::api {

using platform::errors::New;

namespace {

// The type names the error text uses for keys of other kinds.
std::string keyTypeName(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_EC: return "*ecdsa.PrivateKey";
    case EVP_PKEY_ED25519: return "ed25519.PrivateKey";
    case EVP_PKEY_X25519: return "*ecdh.PrivateKey";
    case EVP_PKEY_DSA: return "*dsa.PrivateKey";
    default: {
      const char* n = EVP_PKEY_get0_type_name(k);
      return n ? n : "unknown";
    }
  }
}

}  // namespace

Result<PrivateKey> ParseKey(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(b, &name, &header, &data, &len);
  BIO_free(b);
  ERR_clear_error();
  if (!ok) return Fail(New("zarn: no PEM block found in key data"));
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))) {
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) return PrivateKey(k);
    EVP_PKEY_free(k);
  }
  ERR_clear_error();

  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) {
    return Failf("zarn: parse private key: {}", New("pkcs8: " + signing::OpenSSLError()));
  }
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return Failf("zarn: parse private key: {}", New("pkcs8: " + signing::OpenSSLError()));
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    std::string t = keyTypeName(k);
    EVP_PKEY_free(k);
    return Failf("zarn: key is {}, want *rsa.PrivateKey", t);
  }
  return PrivateKey(k);
}

Result<PrivateKey> LoadKeyFile(const std::string& path) {
  auto data = platform::fsutil::ReadFile(path);
  if (!data) return Failf("zarn: read key file: {}", data.error());
  return ParseKey(*data);
}

Result<KeyPair> GenerateKeyPair() {
  auto key = PrivateKey::Generate(2048);
  if (!key) return Failf("zarn: generate key: {}", key.error());
  KeyPair out{key->PrivateKeyPEM(), key->PublicKeyPEM()};
  if (out.PublicKeyPEM.empty()) {
    return Failf("zarn: marshal public key: {}", New(signing::OpenSSLError()));
  }
  return out;
}

}  // namespace zarn::api
