// Writing a profile together with keys of any TOML type (migration carries a whole legacy
// table along). Kept apart from config.h so that only its users parse the TOML headers.
#pragma once

#include <toml++/toml.h>

#include "cli/config/config.h"

namespace zarn::cli::config {

// WriteProfileWithExtras writes one profile; extras are added to its table unless they name
// a key the program manages.
Status WriteProfileWithExtras(const std::string& path, const std::string& name, const toml::table& extras,
                              const config::Profile& profile);

}  // namespace zarn::cli::config
