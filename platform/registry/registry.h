// Reading the Windows registry. Other systems have none: there every read fails with
// ErrNotSupported, so callers can fall back to what stands in for it there.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::platform::registry {

extern const Error ErrNotSupported;  // "the registry is not supported on this system"

// MachineString reads the string value `value` of the key `key` under HKEY_LOCAL_MACHINE, with
// an expandable value's variables (%ProgramFiles%) expanded. Errors carry the system's text,
// or "<value> is not a string value".
Result<std::string> MachineString(std::string_view key, std::string_view value);

}  // namespace zarn::platform::registry
