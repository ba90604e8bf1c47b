// How the server describes cookbook versions and artifacts, and the manifest we send it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarn-api/cookbook_model.h"

namespace zarn::api {

using Value = platform::json::Value;

struct CookbookFileRef {
  std::string Name;
  std::string Path;
  std::string Specificity;
  std::string Checksum;
  std::string URL;  // a signed file-store address, valid only for a short time

  ZARN_JSON_FIELDS(platform::json::F("name", &CookbookFileRef::Name), platform::json::F("path", &CookbookFileRef::Path),
                   platform::json::F("specificity", &CookbookFileRef::Specificity), platform::json::F("checksum", &CookbookFileRef::Checksum),
                   platform::json::F("url", &CookbookFileRef::URL))
};

// Newer servers list every file in all_files; older ones split them into segments.
struct Cookbook {
  std::string CookbookName;
  std::string Name;
  std::string Version;
  CookbookMetadata Metadata;
  std::vector<CookbookFileRef> AllFilesManifest;
  std::vector<CookbookFileRef> Files;
  std::vector<CookbookFileRef> Definitions;
  std::vector<CookbookFileRef> Libraries;
  std::vector<CookbookFileRef> Attributes;
  std::vector<CookbookFileRef> Recipes;
  std::vector<CookbookFileRef> Providers;
  std::vector<CookbookFileRef> Resources;
  std::vector<CookbookFileRef> RootFiles;
  std::vector<CookbookFileRef> Templates;

  ZARN_JSON_FIELDS(platform::json::F("cookbook_name", &Cookbook::CookbookName), platform::json::F("name", &Cookbook::Name),
                   platform::json::F("version", &Cookbook::Version), platform::json::F("metadata", &Cookbook::Metadata, platform::json::kOmitEmpty),
                   platform::json::F("all_files", &Cookbook::AllFilesManifest, platform::json::kOmitEmpty), platform::json::F("files", &Cookbook::Files),
                   platform::json::F("definitions", &Cookbook::Definitions), platform::json::F("libraries", &Cookbook::Libraries),
                   platform::json::F("attributes", &Cookbook::Attributes), platform::json::F("recipes", &Cookbook::Recipes),
                   platform::json::F("providers", &Cookbook::Providers), platform::json::F("resources", &Cookbook::Resources),
                   platform::json::F("root_files", &Cookbook::RootFiles), platform::json::F("templates", &Cookbook::Templates))

  // AllFiles merges all_files and the segments, first reference per path winning.
  std::vector<CookbookFileRef> AllFiles() const;
};

struct CookbookVersion {
  std::string Version;
  std::string URL;
  ZARN_JSON_FIELDS(platform::json::F("version", &CookbookVersion::Version), platform::json::F("url", &CookbookVersion::URL))
};

struct CookbookListEntry {
  std::string URL;
  std::vector<CookbookVersion> Versions;
  ZARN_JSON_FIELDS(platform::json::F("url", &CookbookListEntry::URL), platform::json::F("versions", &CookbookListEntry::Versions))
};

struct CookbookArtifactVersion {
  std::string Identifier;
  std::string URL;
  ZARN_JSON_FIELDS(platform::json::F("identifier", &CookbookArtifactVersion::Identifier), platform::json::F("url", &CookbookArtifactVersion::URL))
};

struct CookbookArtifactListEntry {
  std::string URL;
  std::vector<CookbookArtifactVersion> Versions;
  ZARN_JSON_FIELDS(platform::json::F("url", &CookbookArtifactListEntry::URL), platform::json::F("versions", &CookbookArtifactListEntry::Versions))

  bool Has(std::string_view identifier) const;
};

// ParseNumVersions reads a num_versions text: nullopt means "all"; empty text gives dflt.
Result<std::optional<size_t>> ParseNumVersions(std::string_view text, std::optional<size_t> dflt);

// KeepNewest sorts versions newest first (stable among equals) and keeps the first n.
void KeepNewest(CookbookListEntry& entry, std::optional<size_t> n);

// UploadManifest is the JSON document stored for a cookbook version (or an artifact when
// the cookbook has an Identifier).
Result<Value> UploadManifest(const LocalCookbook& cb);

}  // namespace zarn::api
