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

namespace zarn::cli::cookbook {

using platform::json::F;
using platform::json::kOmitEmpty;
using platform::json::Value;

struct CookbookMetadata {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string LongDescription;
  std::string Maintainer;
  std::string MaintainerEmail;
  std::string License;
  std::string SourceURL;
  std::string IssuesURL;
  bool Privacy = false;
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, std::string> Platforms;
  std::map<std::string, std::string> Providing;
  std::map<std::string, std::string> Recipes;
  Value Attributes;
  Value Groupings;
  std::vector<std::vector<std::string>> HuloVersions;
  std::vector<std::vector<std::string>> VumaVersions;
  std::vector<std::vector<std::string>> Gems;
  Value EagerLoadLibraries;  // a string, a boolean or a list of strings

  ZARN_JSON_FIELDS(F("name", &CookbookMetadata::Name, kOmitEmpty),
                   F("version", &CookbookMetadata::Version, kOmitEmpty),
                   F("description", &CookbookMetadata::Description, kOmitEmpty),
                   F("long_description", &CookbookMetadata::LongDescription, kOmitEmpty),
                   F("maintainer", &CookbookMetadata::Maintainer, kOmitEmpty),
                   F("maintainer_email", &CookbookMetadata::MaintainerEmail, kOmitEmpty),
                   F("license", &CookbookMetadata::License, kOmitEmpty),
                   F("source_url", &CookbookMetadata::SourceURL, kOmitEmpty),
                   F("issues_url", &CookbookMetadata::IssuesURL, kOmitEmpty),
                   F("privacy", &CookbookMetadata::Privacy, kOmitEmpty),
                   F("dependencies", &CookbookMetadata::Dependencies, kOmitEmpty),
                   F("platforms", &CookbookMetadata::Platforms, kOmitEmpty),
                   F("providing", &CookbookMetadata::Providing, kOmitEmpty),
                   F("recipes", &CookbookMetadata::Recipes, kOmitEmpty),
                   F("attributes", &CookbookMetadata::Attributes, kOmitEmpty),
                   F("groupings", &CookbookMetadata::Groupings, kOmitEmpty),
                   F("hulo_versions", &CookbookMetadata::HuloVersions, kOmitEmpty),
                   F("vuma_versions", &CookbookMetadata::VumaVersions, kOmitEmpty),
                   F("gems", &CookbookMetadata::Gems, kOmitEmpty),
                   F("eager_load_libraries", &CookbookMetadata::EagerLoadLibraries, kOmitEmpty))

  // True when every member is empty (the record is then left out of a manifest).
  bool empty() const;

  // CompiledJSON is the metadata.json document: every key present, defaults filled in.
  Result<std::string> CompiledJSON() const;
};

// LoadCookbookMetadata reads <dir>/metadata.json, or <dir>/metadata.rb when the first is
// absent. When the version of metadata.rb is computed (errVersionNotLiteral), the metadata
// read so far is stored in *partial as well.
Result<CookbookMetadata> LoadCookbookMetadata(const std::string& dir, CookbookMetadata* partial = nullptr);

// ParseMetadataRb reads metadata.rb text (path is for messages) with the same contract.
Result<CookbookMetadata> ParseMetadataRb(const std::string& path, std::string_view text,
                                         CookbookMetadata* partial = nullptr);

// NormalizeVersion turns "x.y" or "x.y.z" into "x.y.z" with plain decimal numbers.
Result<std::string> NormalizeVersion(std::string_view v);
Result<std::array<int64_t, 3>> ParseVersion(std::string_view v);

// NormalizeConstraint turns "2.0", ">=1" or "~>  2.1" into "= 2.0", ">= 1", "~> 2.1".
Result<std::string> NormalizeConstraint(std::string_view c);

// CompareCookbookVersions orders versions numerically; unparsable ones sort first.
int CompareCookbookVersions(std::string_view a, std::string_view b);

}  // namespace zarn::cli::cookbook
