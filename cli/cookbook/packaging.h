// Cookbooks as the commands handle them: found on the cookbook path, loaded with their
// ignore rules, packed into a tar.gz and unpacked from one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/cookbook/local.h"
#include "cli/internal/tarball/tarball.h"
#include "platform/io/io.h"

namespace zarn::cli::cookbook {

// Locate finds the directory of cookbook `name` on a path list (`:`-separated here, `;` on
// Windows); an empty path means the current directory.
Result<std::string> Locate(const std::string& name, const std::string& cookbookPath);

// Load reads a cookbook directory for upload, explaining a computed version to the user.
Result<LocalCookbook> Load(const std::string& dir, bool skipIgnore);

struct Archive {
  std::string FileName;              // <name>.tgz
  std::string Bytes;
  std::vector<std::string> Entries;  // names inside the archive, in written order
};

// BuildArchive packs the cookbook's files under <name>/; an override replaces (or adds) the
// file at that relative path with the given bytes.
Result<Archive> BuildArchive(const LocalCookbook& cb, const std::map<std::string, std::string>& overrides = {});

// ExtractArchive unpacks a cookbook archive into dest and returns the cookbook's folder.
Result<std::string> ExtractArchive(platform::io::Reader& r, const std::string& dest);

}  // namespace zarn::cli::cookbook
