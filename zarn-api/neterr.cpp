#include "zarn-api/neterr.h"

#include "platform/errors/text.h"
#include "zarn-api/context.h"

namespace zarn::api {

std::string URLError::Message() const {
  return fmt::format("{} {}: {}", Op, platform::errors::Quote(URL), Err);
}

std::string OpError::Message() const { return fmt::format("{} tcp {}: {}", Op, Addr, Err); }

std::string HostnameError::Message() const {
  std::string m = "tls: certificate is not valid for " + Host;
  if (!Detail.empty()) m += " (" + Detail + ")";
  return m;
}

bool TimeoutError::Is(const Error& target) const { return target == ErrDeadlineExceeded; }

}  // namespace zarn::api
