/*
 * Gathers root certificates as a flag for the system store plus DER strings re-encoded from PEM
 * text.
 */
#include "zarn-api/certpool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/certstore/certstore.h"

namespace zarn::api {

Result<CertPool> CertPool::SystemCertPool() {
  if (!platform::certstore::Available()) {
    return Failf("x509: failed to load system roots and no roots provided");
  }
  CertPool p;
  p.system_ = true;
  return p;
}

int CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (!cert) break;
    int n = i2d_X509(cert, nullptr);
    if (n > 0) {
      std::string der(static_cast<size_t>(n), '\0');
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(cert, &p);
      der_.push_back(std::move(der));
      ++added;
    }
    X509_free(cert);
  }
  // The loop stops on a failed read, and even plain end of input leaves an error in OpenSSL's
  // queue, which later calls in this thread would otherwise find.
  ERR_clear_error();
  BIO_free(b);
  return added;
}

}  // namespace zarn::api
