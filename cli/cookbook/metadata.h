// A cookbook's metadata: read from metadata.json or a literal-only metadata.rb, compiled
// back to metadata.json, and the version rules shared by everything that compares versions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "zarn-api/cookbook_model.h"

namespace zarn::cli::cookbook {

using platform::json::F;
using platform::json::kOmitEmpty;
using platform::json::Value;

// The model itself lives with the server API, which sends and receives it.
using api::CompareCookbookVersions;
using api::CookbookMetadata;
using api::NormalizeVersion;
using api::ParseVersion;



// LoadCookbookMetadata reads <dir>/metadata.json, or <dir>/metadata.rb when the first is
// absent. When the version of metadata.rb is computed (errVersionNotLiteral), the metadata
// read so far is stored in *partial as well.
Result<CookbookMetadata> LoadCookbookMetadata(const std::string& dir, CookbookMetadata* partial = nullptr);

// ParseMetadataRb reads metadata.rb text (path is for messages) with the same contract.
Result<CookbookMetadata> ParseMetadataRb(const std::string& path, std::string_view text,
                                         CookbookMetadata* partial = nullptr);


// NormalizeConstraint turns "2.0", ">=1" or "~>  2.1" into "= 2.0", ">= 1", "~> 2.1".
Result<std::string> NormalizeConstraint(std::string_view c);


}  // namespace zarn::cli::cookbook
