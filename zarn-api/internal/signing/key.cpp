/*
 * Creates, reads and writes RSA private keys through OpenSSL, and prepares the text parts of a
 * signed request: Base64, numbered signature headers and a normalised path. A key file passes from
 * LoadPrivateKeyFile to ParsePrivateKey, which decodes the PEM block and refuses keys that are not
 * RSA. Failure texts come from OpenSSLError, which also empties the thread's OpenSSL error queue,
 * so it has to be called before anything else clears that queue.
 */
#include "zarn-api/internal/signing/key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/fsutil/fsutil.h"

namespace zarn::api::signing {

// Takes ownership of k, which is released with EVP_PKEY_free; the caller must not free it.
PrivateKey::PrivateKey(EVP_PKEY* k) : key_(k, EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::Generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return Failf("signing: generate RSA key: {}", OpenSSLError());
  return PrivateKey(k);
}

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

namespace {

// Copies the text out before freeing b, since the data belongs to the BIO. The caller must not use
// b afterwards.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return out;
}

}  // namespace

std::string PrivateKey::PublicKeyPEM() const {
  if (!key_) return "";
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key_.get());
  return bioText(b);
}

std::string PrivateKey::PrivateKeyPEM() const {
  if (!key_) return "";
  BIO* b = BIO_new(BIO_s_mem());
  // The "traditional" writer gives the PKCS#1 form for RSA keys.
  PEM_write_bio_PrivateKey_traditional(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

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

Result<PrivateKey> ParsePrivateKey(std::string_view pem, std::string_view pkg) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(b, &name, &header, &data, &len);
  BIO_free(b);
  // Clears what the PEM reader queued, so that a later OpenSSLError does not report a stale
  // failure.
  ERR_clear_error();
  if (!ok) return Failf("{}: no PEM block found in key data", pkg);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Tries the plain RSA encoding first. A failure here is not final: the queue is cleared and the
  // same bytes are tried as PKCS#8.
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))) {
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) return PrivateKey(k);
    EVP_PKEY_free(k);
  }
  ERR_clear_error();

  // The decoder may have advanced p, so it is set back to the start of the data.
  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) {
    return Failf("{}: parse private key: {}", pkg, platform::errors::New("pkcs8: " + OpenSSLError()));
  }
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return Failf("{}: parse private key: {}", pkg, platform::errors::New("pkcs8: " + OpenSSLError()));
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    // The name is copied into a string before the key that may own it is freed.
    std::string t = keyTypeName(k);
    EVP_PKEY_free(k);
    return Failf("{}: key is {}, want *rsa.PrivateKey", pkg, t);
  }
  return PrivateKey(k);
}

Result<PrivateKey> LoadPrivateKeyFile(const std::string& path, std::string_view pkg) {
  auto data = platform::fsutil::ReadFile(path);
  if (!data) return Failf("{}: read key file: {}", pkg, data.error());
  return ParsePrivateKey(*data, pkg);
}

std::string Base64(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, plus one for the zero that EVP_EncodeBlock
  // appends. For 20 bytes that is 4 * 7 + 1 = 29, and the resize cuts it to 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Splits the signature into headers of up to 60 characters, numbered from 1. A signature of 344
// characters gives six, the last with 44; an empty one adds none.
void AppendAuthorization(Headers& h, std::string_view sig) {
  constexpr size_t piece = 60;
  for (size_t i = 0, n = 1; i < sig.size(); i += piece, ++n) {
    h.emplace_back("X-Ops-Authorization-" + std::to_string(n), std::string(sig.substr(i, piece)));
  }
}

// Collapses runs of slashes and drops a trailing one, but keeps the root: "//a///b/" becomes
// "/a/b", and "///" becomes "/".
std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace zarn::api::signing
