// File-system helpers shared by the program: the user's home and cache directories, file
// errors that callers can test by kind, and writes that are never seen half-done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::fsutil {

using platform::errors::ErrorBase;

// Kinds of file-system failure; a PathError "is" the one that matches its cause.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrPermission;  // "permission denied"
extern const Error ErrExist;       // "file already exists"

// PathError is a failed operation on a path. Text: "open /a/b: no such file or directory".
class PathError final : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int errnum);
  std::string Message() const override;
  bool Is(const Error& target) const override;

  std::string Op;
  std::string Path;
  int Errno;
};

// ErrnoError builds a PathError from an errno value.
Error ErrnoError(std::string op, std::string path, int errnum);

// HomeDir is the user's home directory ($HOME here, the profile folder on Windows).
Result<std::string> HomeDir();
// CacheDir is the per-user cache directory ($XDG_CACHE_HOME when absolute, else ~/.cache).
Result<std::string> CacheDir();

// FileInfo is what Stat tells about a path.
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from Lstat
  unsigned mode = 0;       // permission bits
};

// Stat follows symbolic links; Lstat describes the link itself. Errors are PathErrors.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);

// DirEntry is one name in a directory; isDir does not follow symbolic links.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// ReadDir lists a directory (without "." and ".."), sorted by name.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// ReadFile reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// ReadFileBeneath reads dir/rel from a folder another party could have written to (a guest
// program's work folder): each component is opened from the one before without following a
// symbolic link, the file must be a regular one, and more than cap bytes is an error. `..`
// components are refused. Nothing there can make us read outside dir, block on a FIFO or
// read a device without end.
Result<std::string> ReadFileBeneath(const std::string& dir, std::string_view rel, size_t cap);

// MkdirAll creates path and any missing parents with `mode`; directories that exist are
// left as they are.
Status MkdirAll(const std::string& path, unsigned mode);

// WriteFileAtomic replaces path with data: a temporary file in the same directory, created
// with `mode` before any content is written, flushed to disk, then renamed over path. A
// failure leaves whatever was at path untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// MkdirTemp creates a new directory named prefix plus a random suffix inside parent (the
// system's temporary directory when parent is empty), readable by its owner only.
Result<std::string> MkdirTemp(const std::string& parent, const std::string& prefix);

// RandomSuffix is a short random name part for temporary names.
std::string RandomSuffix();

}  // namespace zarn::platform::fsutil
