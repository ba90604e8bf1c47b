/*
 * Reads the Windows ROOT store once into memory, then parses those bytes into each OpenSSL store
 * it is given.
 */
#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/certstore/certstore.h"

namespace zarn::platform::certstore {

namespace {

// The ROOT store's certificates, DER-encoded, read once per process.
const std::vector<std::string>& roots() {
  static std::once_flag once;
  static std::vector<std::string> der;
  // If the store cannot be opened, the list stays empty for the life of the process.
  std::call_once(once, [] {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return;
    // Each call frees the context passed in, so the loop releases nothing itself.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
      if (c->dwCertEncodingType & X509_ASN_ENCODING) {
        der.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
      }
    }
    CertCloseStore(store, 0);
  });
  return der;
}

}  // namespace

bool Available() { return !roots().empty(); }

bool RootsNeedCopy() { return true; }

int AddSystemRoots(X509_STORE* store) {
  int added = 0;
  for (const auto& der : roots()) {
    // d2i_X509 advances the pointer it is given, hence a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;  // a certificate OpenSSL cannot read is simply not trusted
    if (X509_STORE_add_cert(store, cert) == 1) added++;
    // The store holds its own reference, so ours is released either way.
    X509_free(cert);
  }
  return added;
}

}  // namespace zarn::platform::certstore
