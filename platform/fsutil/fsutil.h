// File-system helpers shared by the program: the user's home and cache directories, file
// errors that callers can test by kind, and writes that are never seen half-done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace zarn::platform::fsutil {

using platform::errors::ErrorBase;

// Our text is UTF-8 everywhere. A std::filesystem::path made from a std::string (or read back
// with .string()) goes through the C library's code page on Windows, which mangles any name
// outside ASCII; these two go through char8_t, which converts correctly on every system.
// PathOf is the path named by UTF-8 text.
std::filesystem::path PathOf(std::string_view utf8);
// TextOf is the UTF-8 text of a path (in its own separators).
std::string TextOf(const std::filesystem::path& p);
// GenericTextOf is the same with `/` separators, as archives and manifests name files.
std::string GenericTextOf(const std::filesystem::path& p);

// kListSeparator separates the folders of a search path (PATH, a cookbook path).
#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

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

// SSHSystemConfig is the system-wide ssh client configuration file (/etc/ssh/ssh_config, or
// ssh\ssh_config in the ProgramData folder on Windows).
std::string SSHSystemConfig();

// FileInfo is what Stat tells about a path.
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from Lstat
  unsigned mode = 0;       // permission bits
  uint64_t size = 0;       // bytes, for a regular file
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

// File is a file open for reading. Opening never waits (a FIFO without a writer opens at
// once), so the caller can refuse what is not Regular() before it reads anything.
class File {
 public:
  // Open fails with a PathError.
  static Result<File> Open(const std::string& path);
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool Regular() const { return regular_; }
  uint64_t Size() const { return size_; }
  // Read reads up to n bytes into buf; 0 means the end of the file.
  Result<size_t> Read(char* buf, size_t n);

 private:
  File() = default;
  void close();

  intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
  std::string path_;
  bool regular_ = false;
  uint64_t size_ = 0;
};

// AtomicFile streams a file that appears at its path only once complete: the bytes go to a
// hidden temporary file beside it, which Commit renames over the path. A file that is never
// committed is removed, and whatever was at the path stays as it was.
class AtomicFile {
 public:
  // Create makes the temporary file, readable by its owner only until Commit gives it `mode`
  // (on Windows a file whose mode is not private takes the folder's access list from the start).
  static Result<AtomicFile> Create(const std::string& path, unsigned mode);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // Commit closes the file and puts it in place (not flushed to disk: a download can be
  // fetched again, unlike a secret written with WriteFileAtomic).
  Status Commit();

 private:
  AtomicFile() = default;
  void discard();

  intptr_t handle_ = -1;
  std::string path_;
  std::string tmp_;
  unsigned mode_ = 0;
};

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

// SystemTempDir is the system's folder for temporary files ($TMPDIR or /tmp; the user's temporary
// folder on Windows), without a trailing separator.
std::string SystemTempDir();

// FileIdentity tells a regular file apart from every other file, and from itself after a
// change: the device or volume, the file's number there, its size, and its modification and
// status-change times to the nanosecond (100 ns on Windows). Two identities taken of the same
// unchanged file have the same text.
struct FileIdentity {
  std::string text;
  int64_t changedNs = 0;  // status change time, nanoseconds since 1970
};

// Identify follows a final symbolic link (the target is what gets read); anything but a
// regular file is an error.
Result<FileIdentity> Identify(const std::string& path);

// Flush asks the system to put a file's content on its disk.
Status Flush(const std::string& path);

// MappedFile is a whole file's content in memory, read-only: mapped where the system allows,
// read into a buffer otherwise. A file that anyone but its owner (this user or the system's
// administrator) could change in place is always read, so its bytes cannot change under the
// caller afterwards (on Windows the mapped file stays open with writes refused instead).
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> Open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Mapped reports whether the content is mapped rather than read.
  bool Mapped() const { return mapped_; }

 private:
  MappedFile() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::string buffer_;     // the content when it was read
  intptr_t handle_ = -1;   // the open file, where the mapping keeps it open
  void* mapping_ = nullptr;  // the file mapping object, where the system has one
};

}  // namespace zarn::platform::fsutil
