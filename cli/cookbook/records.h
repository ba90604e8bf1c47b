// How the server describes cookbook versions and artifacts, and the manifest we send it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cookbook/local.h"
#include "cli/cookbook/metadata.h"

namespace zarn::cli::cookbook {

struct CookbookFileRef {
  std::string Name;
  std::string Path;
  std::string Specificity;
  std::string Checksum;
  std::string URL;  // a signed file-store address, valid only for a short time

  ZARN_JSON_FIELDS(F("name", &CookbookFileRef::Name), F("path", &CookbookFileRef::Path),
                   F("specificity", &CookbookFileRef::Specificity), F("checksum", &CookbookFileRef::Checksum),
                   F("url", &CookbookFileRef::URL))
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

  ZARN_JSON_FIELDS(F("cookbook_name", &Cookbook::CookbookName), F("name", &Cookbook::Name),
                   F("version", &Cookbook::Version), F("metadata", &Cookbook::Metadata, kOmitEmpty),
                   F("all_files", &Cookbook::AllFilesManifest, kOmitEmpty), F("files", &Cookbook::Files),
                   F("definitions", &Cookbook::Definitions), F("libraries", &Cookbook::Libraries),
                   F("attributes", &Cookbook::Attributes), F("recipes", &Cookbook::Recipes),
                   F("providers", &Cookbook::Providers), F("resources", &Cookbook::Resources),
                   F("root_files", &Cookbook::RootFiles), F("templates", &Cookbook::Templates))

  // AllFiles merges all_files and the segments, first reference per path winning.
  std::vector<CookbookFileRef> AllFiles() const;
};

struct CookbookVersion {
  std::string Version;
  std::string URL;
  ZARN_JSON_FIELDS(F("version", &CookbookVersion::Version), F("url", &CookbookVersion::URL))
};

struct CookbookListEntry {
  std::string URL;
  std::vector<CookbookVersion> Versions;
  ZARN_JSON_FIELDS(F("url", &CookbookListEntry::URL), F("versions", &CookbookListEntry::Versions))
};

struct CookbookArtifactVersion {
  std::string Identifier;
  std::string URL;
  ZARN_JSON_FIELDS(F("identifier", &CookbookArtifactVersion::Identifier), F("url", &CookbookArtifactVersion::URL))
};

struct CookbookArtifactListEntry {
  std::string URL;
  std::vector<CookbookArtifactVersion> Versions;
  ZARN_JSON_FIELDS(F("url", &CookbookArtifactListEntry::URL), F("versions", &CookbookArtifactListEntry::Versions))

  bool Has(std::string_view identifier) const;
};

// ParseNumVersions reads a num_versions text: nullopt means "all"; empty text gives dflt.
Result<std::optional<size_t>> ParseNumVersions(std::string_view text, std::optional<size_t> dflt);

// KeepNewest sorts versions newest first (stable among equals) and keeps the first n.
void KeepNewest(CookbookListEntry& entry, std::optional<size_t> n);

// UploadManifest is the JSON document stored for a cookbook version (or an artifact when
// the cookbook has an Identifier).
Result<Value> UploadManifest(const LocalCookbook& cb);

}  // namespace zarn::cli::cookbook
