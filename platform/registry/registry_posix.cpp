/*
 * Stands in where there is no registry: lookups ignore their arguments and return one shared
 * error.
 */
#include "platform/registry/registry.h"

namespace zarn::platform::registry {

const Error ErrNotSupported = platform::errors::New("the registry is not supported on this system");

Result<std::string> MachineString(std::string_view, std::string_view) { return Fail(ErrNotSupported); }

}  // namespace zarn::platform::registry
