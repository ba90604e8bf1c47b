// gzip-compressed tar archives: a guarded extractor that keeps every entry inside its
// destination and under size caps, and a deterministic writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace zarn::cli::tarball {

struct Limits {
  int64_t PerFile = int64_t{512} << 20;
  int64_t PerArchive = int64_t{2048} << 20;
  // Every entry counts, even one that is skipped: empty files and folders cost nothing in
  // bytes but each is one more name on disk.
  int64_t Entries = 100000;
};

// Extract unpacks a gzip tar stream beneath dest. With strip set, the top-level folder of
// every entry is dropped. Only regular files and directories are written; links, devices
// and the like are skipped.
Status Extract(platform::io::Reader& r, const std::string& dest, bool strip, const Limits& limits = {});

// Escapes reports whether a relative path is absolute or climbs out with `..`.
bool Escapes(std::string_view rel);
// Within reports whether target lies inside base (lexically).
bool Within(const std::string& base, const std::string& target);

// One file of an archive being written: bytes in memory or a file on disk.
struct WriteEntry {
  std::string Path;  // relative to the archive's top folder
  std::string DiskPath;
  std::string Bytes;
  bool InMemory = false;
};

// WriteTarGz writes entries, named prefix + Path, in the order given as regular files (mode 0644, time 0, owner
// 0, no owner names), long or non-ASCII names in POSIX extended headers, in a gzip stream
// whose header names gzipName and carries no time. The same input gives the same bytes.
Result<std::string> WriteTarGz(const std::vector<WriteEntry>& entries, const std::string& prefix,
                               const std::string& gzipName);

// WriteTreeTarGz packs every directory and regular file below dir (dir itself left out) as
// `top/<relative path>`, each with its own permission bits, size and modification time, in a
// gzip stream at the default level.
Result<std::string> WriteTreeTarGz(const std::string& dir, const std::string& top);

}  // namespace zarn::cli::tarball
