// The host file operations behind the WASI layer, on descriptors: the POSIX form calls the
// *at functions; the Windows form opens each component relative to the folder handle before
// it and never through a reparse point. Functions return 0 (or a descriptor, or a count) and
// -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::platform::wasm::wasi::hostfs {

enum class Type : uint8_t { Unknown, BlockDevice, CharDevice, Directory, Regular, Symlink };

struct Stat {
  uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
  uint64_t atim = 0, mtim = 0, ctim = 0;  // nanoseconds since 1970
  Type type = Type::Unknown;
};

struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  Type type = Type::Unknown;
};

// A time to set, in nanoseconds since 1970; unset ones are left as they are.
struct Times {
  bool setAtim = false, setMtim = false;
  uint64_t atim = 0, mtim = 0;
};

enum OpenFlags : int { kRead = 1, kWrite = 2, kCreate = 4, kExcl = 8, kTrunc = 16, kAppend = 32, kDirectory = 64 };

// OpenDir opens a mount's host folder.
int OpenDir(const std::string& path);
// OpenAt opens rel beneath dirfd; a symbolic link as the final component is refused.
int OpenAt(int dirfd, const std::string& rel, int flags);
int Close(int fd);
int Dup(int fd);
int64_t Read(int fd, void* buf, size_t n);
int64_t Write(int fd, const void* buf, size_t n);
int64_t PRead(int fd, void* buf, size_t n, uint64_t offset);
int64_t PWrite(int fd, const void* buf, size_t n, uint64_t offset);
// Seek: whence 0 from the start, 1 from the current offset, 2 from the end.
int64_t Seek(int fd, int64_t offset, int whence);
int FStat(int fd, Stat& out);
// StatAt describes rel beneath dirfd without following a final symbolic link.
int StatAt(int dirfd, const std::string& rel, Stat& out);
int Truncate(int fd, uint64_t size);
int SetTimes(int fd, const Times& t);
int SetTimesAt(int dirfd, const std::string& rel, const Times& t);
// ReadDir lists the folder on dirfd, "." and ".." included.
int ReadDir(int dirfd, std::vector<DirEntry>& out);
int MkdirAt(int dirfd, const std::string& rel);
int UnlinkAt(int dirfd, const std::string& rel, bool dir);
int RenameAt(int fromfd, const std::string& from, int tofd, const std::string& to);
int LinkAt(int fromfd, const std::string& from, int tofd, const std::string& to);
int SymlinkAt(const std::string& target, int dirfd, const std::string& rel);
int ReadlinkAt(int dirfd, const std::string& rel, std::string& out);
// SetAppend turns appending on or off for an open file.
int SetAppend(int fd, bool on);

}  // namespace zarn::platform::wasm::wasi::hostfs
