/*
 * Makes P-256 keys and X.509 certificates with OpenSSL: first a self-signed root, then server
 * certificates signed by it. Between calls the root lives only as PEM text, so issuing starts by
 * parsing its key and certificate back. Both kinds pass through makeCert, which fills in the
 * common fields and signs, while addExt attaches extensions. A failed step leaves as an Error that
 * carries the reason from OpenSSL's error queue.
 */
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>

namespace zarn::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Shared by the whole process and atomic, so certificates made at the same time still get
// different serials: 1000, 1001 and so on.
std::atomic<long> serial{1000};

// Takes the oldest queued error, then empties the queue so a later failure cannot report this
// one's leftovers. With nothing queued the text stays "unknown error".
Error sslError(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return platform::errors::New(std::string("test CA: ") + what + ": " + buf);
}

// The BIO owns the memory data points into, so the text is copied into s before the BIO is freed.
std::string pemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// No cipher is given, so the key is written unencrypted and readKey can load it without a
// passphrase.
std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Returns false when OpenSSL cannot build the extension from value, leaving the reason queued for
// sslError. X509_add_ext stores a copy, which is why ext is freed here.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// A null issuer makes a root: its own name as issuer, its own key as signer, and the CA
// extensions. With an issuer no extensions are added here; Issue does that.
Result<Cert> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey) {
  Cert c(X509_new(), X509_free);
  // The version field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Valid from an hour ago, so a peer whose clock runs slightly behind accepts it, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509* iss = issuer ? issuer : c.get();
  bool ok = true;
  if (!issuer) {
    // "hash" derives the identifier from the certificate's public key, so X509_set_pubkey has to
    // come first.
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  }
  if (!ok) return Fail(sslError("extensions"));
  if (!X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256())) return Fail(sslError("sign"));
  return c;
}

Result<Key> readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return Fail(sslError("read key"));
  return Key(k, EVP_PKEY_free);
}

Result<Cert> readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!c) return Fail(sslError("read certificate"));
  return Cert(c, X509_free);
}

}  // namespace

Result<TestCA> TestCA::New(const std::string& commonName) {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail(sslError("generate key"));
  ZARN_TRY(cert, makeCert(key.get(), commonName, nullptr, nullptr));
  TestCA ca;
  ca.ca_.certPEM = pemOf(cert.get());
  ca.ca_.keyPEM = pemOf(key.get());
  return ca;
}

// The first name also becomes the common name; an empty list gives "server" and no alternative
// names.
Result<CertKey> TestCA::Issue(const std::vector<std::string>& names) const {
  ZARN_TRY(caKey, readKey(ca_.keyPEM));
  ZARN_TRY(caCert, readCert(ca_.certPEM));
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail(sslError("generate key"));
  ZARN_TRY(cert, makeCert(key.get(), names.empty() ? "server" : names.front(), caCert.get(), caKey.get()));
  // Extensions must be in place before signing, so sign again after adding them.
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  bool ok = addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth") &&
            (san.empty() || addExt(cert.get(), caCert.get(), NID_subject_alt_name, san));
  if (!ok) return Fail(sslError("extensions"));
  // Replaces the signature from makeCert, which covered a body without these extensions and no
  // longer matches.
  if (!X509_sign(cert.get(), caKey.get(), EVP_sha256())) return Fail(sslError("sign"));
  return CertKey{pemOf(cert.get()), pemOf(key.get())};
}

}  // namespace zarn::testing
