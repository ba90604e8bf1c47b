// The cookbook model the server API shares with the commands: metadata, the version rules,
// a cookbook's files with their checksums, and its content identifier.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace zarn::api {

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
  platform::json::Value Attributes;
  platform::json::Value Groupings;
  std::vector<std::vector<std::string>> HuloVersions;
  std::vector<std::vector<std::string>> VumaVersions;
  std::vector<std::vector<std::string>> Gems;
  platform::json::Value EagerLoadLibraries;  // a string, a boolean or a list of strings

  ZARN_JSON_FIELDS(platform::json::F("name", &CookbookMetadata::Name, platform::json::kOmitEmpty),
                   platform::json::F("version", &CookbookMetadata::Version, platform::json::kOmitEmpty),
                   platform::json::F("description", &CookbookMetadata::Description, platform::json::kOmitEmpty),
                   platform::json::F("long_description", &CookbookMetadata::LongDescription, platform::json::kOmitEmpty),
                   platform::json::F("maintainer", &CookbookMetadata::Maintainer, platform::json::kOmitEmpty),
                   platform::json::F("maintainer_email", &CookbookMetadata::MaintainerEmail, platform::json::kOmitEmpty),
                   platform::json::F("license", &CookbookMetadata::License, platform::json::kOmitEmpty),
                   platform::json::F("source_url", &CookbookMetadata::SourceURL, platform::json::kOmitEmpty),
                   platform::json::F("issues_url", &CookbookMetadata::IssuesURL, platform::json::kOmitEmpty),
                   platform::json::F("privacy", &CookbookMetadata::Privacy, platform::json::kOmitEmpty),
                   platform::json::F("dependencies", &CookbookMetadata::Dependencies, platform::json::kOmitEmpty),
                   platform::json::F("platforms", &CookbookMetadata::Platforms, platform::json::kOmitEmpty),
                   platform::json::F("providing", &CookbookMetadata::Providing, platform::json::kOmitEmpty),
                   platform::json::F("recipes", &CookbookMetadata::Recipes, platform::json::kOmitEmpty),
                   platform::json::F("attributes", &CookbookMetadata::Attributes, platform::json::kOmitEmpty),
                   platform::json::F("groupings", &CookbookMetadata::Groupings, platform::json::kOmitEmpty),
                   platform::json::F("hulo_versions", &CookbookMetadata::HuloVersions, platform::json::kOmitEmpty),
                   platform::json::F("vuma_versions", &CookbookMetadata::VumaVersions, platform::json::kOmitEmpty),
                   platform::json::F("gems", &CookbookMetadata::Gems, platform::json::kOmitEmpty),
                   platform::json::F("eager_load_libraries", &CookbookMetadata::EagerLoadLibraries, platform::json::kOmitEmpty))

  // True when every member is empty (the record is then left out of a manifest).
  bool empty() const;

  // CompiledJSON is the metadata.json document: every key present, defaults filled in.
  Result<std::string> CompiledJSON() const;
};

// NormalizeVersion turns "x.y" or "x.y.z" into "x.y.z" with plain decimal numbers.
Result<std::string> NormalizeVersion(std::string_view v);
Result<std::array<int64_t, 3>> ParseVersion(std::string_view v);
// CompareCookbookVersions orders versions numerically; unparsable ones sort first.
int CompareCookbookVersions(std::string_view a, std::string_view b);

struct LocalCookbookFile {
  std::string Path;      // relative, with `/` separators (the path on the server)
  std::string DiskPath;  // where the bytes are
  std::string Checksum;  // MD5, 32 lower-case hex digits
};

class LocalCookbook {
 public:
  std::string Name;
  std::string Version;
  std::string Identifier;  // set only when uploading as an artifact
  CookbookMetadata Metadata;

  bool NameFromDirectory() const { return nameFromDir_; }
  const std::vector<LocalCookbookFile>& Files() const { return files_; }

  // Identifiers gives the content identifier (SHA-1 hex) and its dotted decimal form.
  std::pair<std::string, std::string> Identifiers() const;

 private:
  friend LocalCookbook MakeLocalCookbook(std::string, std::string, std::vector<LocalCookbookFile>, bool);
  bool nameFromDir_ = false;
  std::vector<LocalCookbookFile> files_;
};

// MakeLocalCookbook builds one from known files (sorted here), for callers that stage files.
LocalCookbook MakeLocalCookbook(std::string name, std::string version, std::vector<LocalCookbookFile> files,
                                bool nameFromDirectory = false);

// FileMD5 is the MD5 of a file's bytes as lower-case hex.
Result<std::string> FileMD5(const std::string& path);
// ChecksumBase64 re-encodes an MD5 hex checksum for the Content-MD5 header.
Result<std::string> ChecksumBase64(std::string_view hex);

// ManifestFileName gives the server's segment name and specificity for a relative path.
std::pair<std::string, std::string> ManifestFileName(std::string_view path);

}  // namespace zarn::api
