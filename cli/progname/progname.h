// The program's display name: the name it was started under, readable from any task.
#pragma once

#include <string>

namespace zarn::cli::progname {

// Set stores a name (an empty name stores "zarn").
void Set(const std::string& name);
// Get returns the stored name, or "zarn" when nothing was stored.
std::string Get();

}  // namespace zarn::cli::progname
