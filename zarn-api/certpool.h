// CertPool is a set of trusted root certificates: optionally the system's roots, plus
// certificates added from PEM text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::api {

class CertPool {
 public:
  // An empty pool: only certificates added later are trusted.
  CertPool() = default;

  // SystemCertPool starts from the system's trusted roots; it fails when they cannot be
  // found, so callers can fall back to an empty pool.
  static Result<CertPool> SystemCertPool();

  // AppendCertsFromPEM adds every certificate found in pem and returns how many it added.
  int AppendCertsFromPEM(std::string_view pem);

  bool IncludesSystemRoots() const { return system_; }
  // The added certificates, DER-encoded.
  const std::vector<std::string>& Certificates() const { return der_; }

 private:
  bool system_ = false;
  std::vector<std::string> der_;
};

}  // namespace zarn::api
