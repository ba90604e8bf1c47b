// An incremental SHA-256, for the cache files that carry a digest of what they hold.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace zarn::cli::policyfile::rubyeval {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // sum is the digest's 32 bytes; call it once.
  std::string sum() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace zarn::cli::policyfile::rubyeval
