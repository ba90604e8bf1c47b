// Name lookup through the system resolver.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace zarn::platform::net {

// LookupHost resolves a host name (an IP literal resolves to itself); the error carries the
// resolver's reason.
Status LookupHost(const std::string& host);

}  // namespace zarn::platform::net
