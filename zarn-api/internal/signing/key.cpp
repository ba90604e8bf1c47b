#include "zarn-api/internal/signing/key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zarn::api::signing {

PrivateKey::PrivateKey(EVP_PKEY* k) : key_(k, EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::Generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return Failf("signing: generate RSA key: {}", OpenSSLError());
  return PrivateKey(k);
}

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

namespace {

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

std::string Base64(std::string_view bytes) {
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

void AppendAuthorization(Headers& h, std::string_view sig) {
  constexpr size_t piece = 60;
  for (size_t i = 0, n = 1; i < sig.size(); i += piece, ++n) {
    h.emplace_back("X-Ops-Authorization-" + std::to_string(n), std::string(sig.substr(i, piece)));
  }
}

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
