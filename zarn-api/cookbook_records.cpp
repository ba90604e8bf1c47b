/*
 * Moves between the server's records of cookbooks and the forms callers work with. Incoming file
 * references are merged into one list, version lists are ordered and cut to a requested length,
 * and a local cookbook is turned into the manifest to store. ParseNumVersions produces the
 * optional count that KeepNewest takes, where an empty optional means no limit.
 */
#include "zarn-api/cookbook_records.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/errors/text.h"

namespace zarn::api {

using platform::errors::Quote;

// List order decides which duplicate survives: all_files comes first, so its reference wins over a
// segment's for the same path. Paths are compared exactly as text.
std::vector<CookbookFileRef> Cookbook::AllFiles() const {
  std::vector<CookbookFileRef> out;
  std::set<std::string> seen;
  for (const auto* list : {&AllFilesManifest, &Files, &Definitions, &Libraries, &Attributes, &Recipes, &Providers,
                           &Resources, &RootFiles, &Templates}) {
    for (const auto& ref : *list) {
      if (seen.insert(ref.Path).second) out.push_back(ref);
    }
  }
  return out;
}

bool CookbookArtifactListEntry::Has(std::string_view identifier) const {
  return std::any_of(Versions.begin(), Versions.end(),
                     [&](const CookbookArtifactVersion& v) { return v.Identifier == identifier; });
}

Result<std::optional<size_t>> ParseNumVersions(std::string_view text, std::optional<size_t> dflt) {
  if (text.empty()) return dflt;
  // This is a success holding an empty optional, which callers must keep apart from an error.
  if (text == "all") return std::optional<size_t>();
  size_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Signs, spaces and trailing text are refused, and so is a number too large for size_t. "0" is
  // valid and asks for no versions.
  if (!digits || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Failf("zarn: invalid num_versions {}: want \"all\" or a non-negative integer", Quote(text));
  }
  return std::optional<size_t>(n);
}

// With n = 2, the versions 1.2.0, 1.10.0 and 1.9.0 become 1.10.0 and 1.9.0. Unparsable versions
// sort last here and are the first to be cut. Without n the list is still sorted.
void KeepNewest(CookbookListEntry& entry, std::optional<size_t> n) {
  std::stable_sort(entry.Versions.begin(), entry.Versions.end(), [](const CookbookVersion& a, const CookbookVersion& b) {
    return CompareCookbookVersions(a.Version, b.Version) > 0;
  });
  if (n && *n < entry.Versions.size()) entry.Versions.resize(*n);
}

// Empty metadata name or version is allowed and filled in on a copy, leaving cb untouched; a value
// that disagrees with the cookbook is an error.
Result<Value> UploadManifest(const LocalCookbook& cb) {
  if (cb.Version.empty()) return Failf("zarn: cookbook {} has no version", Quote(cb.Name));
  if (!cb.Metadata.Name.empty() && cb.Metadata.Name != cb.Name) {
    return Failf("zarn: cookbook name {} does not match metadata name {}", Quote(cb.Name), Quote(cb.Metadata.Name));
  }
  if (!cb.Metadata.Version.empty() && cb.Metadata.Version != cb.Version) {
    return Failf("zarn: cookbook version {} does not match metadata version {}", Quote(cb.Version),
                 Quote(cb.Metadata.Version));
  }
  bool artifact = !cb.Identifier.empty();
  CookbookMetadata md = cb.Metadata;
  md.Name = cb.Name;
  md.Version = cb.Version;

  Value files = Value::array();
  for (const auto& f : cb.Files()) {
    auto [name, specificity] = ManifestFileName(f.Path);
    Value ref = Value::object();
    ref["name"] = name;
    ref["path"] = f.Path;
    ref["checksum"] = f.Checksum;
    ref["specificity"] = specificity;
    files.push_back(std::move(ref));
  }
  Value doc = Value::object();
  doc["cookbook_name"] = cb.Name;
  // A version's name joins both parts, as in "web-1.0.0", while an artifact keeps the bare "web"
  // and is told apart by its identifier.
  doc["name"] = artifact ? cb.Name : cb.Name + "-" + cb.Version;
  if (artifact) doc["identifier"] = cb.Identifier;
  doc["version"] = cb.Version;
  doc["metadata"] = platform::json::ToJSON(md);
  doc["all_files"] = std::move(files);
  doc["hulo_type"] = artifact ? "cookbook_artifact_version" : "cookbook_version";
  return doc;
}

}  // namespace zarn::api
