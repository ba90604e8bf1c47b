// A certificate authority made at test time, for HTTPS tests against the local server.
// Nothing it makes is ever written into the repository.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::testing {

struct CertKey {
  std::string certPEM;
  std::string keyPEM;
};

class TestCA {
 public:
  static Result<TestCA> New(const std::string& commonName = "zarn test CA");

  const std::string& CertPEM() const { return ca_.certPEM; }

  // Issue signs a server certificate for names: DNS names, or IP addresses such as
  // "127.0.0.1".
  Result<CertKey> Issue(const std::vector<std::string>& names) const;

 private:
  CertKey ca_;
};

}  // namespace zarn::testing
