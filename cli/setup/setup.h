// One-time migration of the older tool's credentials file (~/.hulo/credentials) into the
// program's own file.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace zarn::cli::setup {

// CheckHulo says whether the legacy file at path can be migrated; the error is the reason.
Status CheckHulo(const std::string& path);

// MigrateHulo writes every profile of source into target, unknown keys included, and returns
// how many it wrote. A profile the program would reject stops it before anything is written.
Result<int> MigrateHulo(const std::string& source, const std::string& target);

}  // namespace zarn::cli::setup
