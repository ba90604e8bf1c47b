// What this program was built for and with, as `zarn version` reports it.
#pragma once

#include <string>

namespace zarn::platform::buildinfo {

// OS is the system part of Platform: "linux", "windows", "darwin", ...
std::string OS();

// Platform is "<os>/<arch>": linux/amd64, windows/amd64, darwin/arm64, ...
std::string Platform();

// CompilerLabel names the compiler family ("g++:", "clang:", ...) and CompilerVersion its
// version ("12.2.0").
std::string CompilerLabel();
std::string CompilerVersion();

}  // namespace zarn::platform::buildinfo
