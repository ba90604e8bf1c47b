/*
 * Computes message digests through OpenSSL's EVP interface and renders bytes as hex. A factory
 * picks the algorithm and starts a context held by State, Add feeds it, and Sum finalises it,
 * after which the object must not be fed again.
 */
#include "platform/digest/digest.h"

#include <openssl/evp.h>

#include <new>

namespace zarn::platform::digest {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

struct Digest::State {
  EVP_MD_CTX* ctx;
  explicit State(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here;
      // freeing null is harmless.
      EVP_MD_CTX_free(ctx);
      throw std::bad_alloc();
    }
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and destructor are defaulted here because State is incomplete in the header.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Digest Digest::MD5() { return Digest(std::make_unique<State>(EVP_md5())); }
Digest Digest::SHA1() { return Digest(std::make_unique<State>(EVP_sha1())); }
Digest Digest::SHA256() { return Digest(std::make_unique<State>(EVP_sha256())); }

Digest& Digest::Add(const void* p, size_t n) {
  // Empty input is skipped, so its pointer may be null.
  if (n) EVP_DigestUpdate(s_->ctx, p, n);
  return *this;
}

std::string Digest::Sum() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, d, &n);
  return std::string(reinterpret_cast<const char*>(d), n);
}

std::string SHA256Hex(std::string_view data) { return Digest::SHA256().Add(data).HexSum(); }

}  // namespace zarn::platform::digest
