// A cookbook read from a directory: metadata, the sorted file list with MD5 checksums, and
// the content identifier computed from them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/cookbook/huloignore.h"
#include "cli/cookbook/metadata.h"

namespace zarn::cli::cookbook {

using api::ChecksumBase64;
using api::FileMD5;
using api::LocalCookbook;
using api::LocalCookbookFile;
using api::MakeLocalCookbook;
using api::ManifestFileName;



struct LocalCookbookOptions {
  bool SkipHuloignore = false;
};



// LocalCookbookFromDir reads a cookbook directory. An empty version takes the metadata's.
Result<LocalCookbook> LocalCookbookFromDir(const std::string& dir, const std::string& version = "",
                                           const LocalCookbookOptions& opts = {});



}  // namespace zarn::cli::cookbook
