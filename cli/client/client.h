// Turning a profile into a ready server client, and the plain-language explanations of
// connection, name-lookup and certificate failures printed at the entry point.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/config.h"
#include "platform/errors/errors.h"
#include "zarn-api/certpool.h"
#include "zarn-api/client.h"

namespace zarn::cli::client {

// TrustedCerts is what a trusted-certificates directory gave: the pool (system roots plus
// the directory's certificates) and which files contributed.
struct TrustedCerts {
  std::string Dir;
  api::CertPool Pool;
  std::vector<std::string> Loaded;   // files that gave at least one certificate, sorted
  std::vector<std::string> Skipped;  // .crt/.pem files that gave none, sorted
};

// New builds a client for the profile: validated, key loaded, extra roots trusted, TLS
// settings applied. Every call builds a fresh client.
Result<std::shared_ptr<api::Client>> New(const config::Profile& profile);

// TrustedCertsFor loads the profile's trusted-certificates directory; nothing when none applies.
Result<std::optional<TrustedCerts>> TrustedCertsFor(const config::Profile& profile);
// LoadTrustedCerts reads every .crt and .pem file of dir. Unreadable or empty files are
// skipped, not errors.
Result<TrustedCerts> LoadTrustedCerts(const std::string& dir);

// LoadKeyFile reads a PEM RSA private key (PKCS#1 or PKCS#8). File errors stay wrapped so
// callers can tell a missing file from an unreadable one.
Result<api::PrivateKey> LoadKeyFile(const std::string& path);

// Explain rewrites connection, lookup and certificate failures into advice; other errors
// come back unchanged. The result still unwraps to err.
Error Explain(const Error& err);

// SilenceTLSWarning discards the verification-off warning until the returned function is
// called.
std::function<void()> SilenceTLSWarning();

}  // namespace zarn::cli::client
