// A cookbook read from a directory: metadata, the sorted file list with MD5 checksums, and
// the content identifier computed from them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/cookbook/huloignore.h"
#include "cli/cookbook/metadata.h"

namespace zarn::cli::cookbook {

struct LocalCookbookFile {
  std::string Path;      // relative, with `/` separators (the path on the server)
  std::string DiskPath;  // where the bytes are
  std::string Checksum;  // MD5, 32 lower-case hex digits
};

struct LocalCookbookOptions {
  bool SkipHuloignore = false;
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
  friend Result<LocalCookbook> LocalCookbookFromDir(const std::string&, const std::string&,
                                                    const LocalCookbookOptions&);
  friend LocalCookbook MakeLocalCookbook(std::string, std::string, std::vector<LocalCookbookFile>);
  bool nameFromDir_ = false;
  std::vector<LocalCookbookFile> files_;
};

// LocalCookbookFromDir reads a cookbook directory. An empty version takes the metadata's.
Result<LocalCookbook> LocalCookbookFromDir(const std::string& dir, const std::string& version = "",
                                           const LocalCookbookOptions& opts = {});

// MakeLocalCookbook builds one from known files (sorted here), for callers that stage files.
LocalCookbook MakeLocalCookbook(std::string name, std::string version, std::vector<LocalCookbookFile> files);

// FileMD5 is the MD5 of a file's bytes as lower-case hex.
Result<std::string> FileMD5(const std::string& path);
// ChecksumBase64 re-encodes an MD5 hex checksum for the Content-MD5 header.
Result<std::string> ChecksumBase64(std::string_view hex);

// ManifestFileName gives the server's segment name and specificity for a relative path.
std::pair<std::string, std::string> ManifestFileName(std::string_view path);

}  // namespace zarn::cli::cookbook
