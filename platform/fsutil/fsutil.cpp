/*
 * Reads, lists, maps and replaces files through POSIX calls, and turns a failed call into an error
 * that carries the operation, the path and the errno. Such an error also answers to the general
 * sentinels for missing, forbidden and existing files, so callers need not look at errno values.
 * New files are written under a random hidden name in the target's directory and then renamed over
 * it, so a reader sees the old content or the new, not a part. Descriptors and temporary names
 * belong to objects or local cleanup that release them on failure. An errno is taken before a
 * cleanup call can overwrite it.
 */
#include "platform/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <utility>

namespace zarn::platform::fsutil {

using platform::errors::Errorf;
using platform::errors::New;

// Sentinels are matched by identity, not by text, so code must compare with these objects and not
// make its own with the same words.
const Error ErrNotExist = New("file does not exist");
const Error ErrPermission = New("permission denied");
const Error ErrExist = New("file already exists");

PathError::PathError(std::string op, std::string path, int errnum)
    : Op(std::move(op)), Path(std::move(path)), Errno(errnum) {}

// The reason reads in lower case, like the rest of a message it ends.
std::string PathError::Message() const {
  std::string reason = std::strerror(Errno);
  // "No such file or directory" gets a small n, but a reason that starts with two capitals is left
  // alone, as it may open with an acronym.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Op + " " + Path + ": " + reason;
}

// Several errnos share one meaning: ENOTDIR counts as not existing because a parent in the path is
// not a directory, and ENOTEMPTY counts as existing because something still occupies the target.
bool PathError::Is(const Error& target) const {
  if (target == ErrNotExist) return Errno == ENOENT || Errno == ENOTDIR;
  if (target == ErrPermission) return Errno == EACCES || Errno == EPERM;
  if (target == ErrExist) return Errno == EEXIST || Errno == ENOTEMPTY;
  return false;
}

// Takes errnum as a value, so a caller that must clean up first saves errno before doing so.
Error ErrnoError(std::string op, std::string path, int errnum) {
  return platform::errors::Make<PathError>(std::move(op), std::move(path), errnum);
}

// One generator per thread, seeded on first use, so no lock is needed. Ten characters out of 36
// make a clash unlikely but not impossible; callers rely on exclusive creation and try again.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[rng() % 36];
  return s;
}

// The Windows side of what follows is in fsutil_windows.cpp.
#ifndef _WIN32

// Paths are bytes here, and our text is those bytes.
std::filesystem::path PathOf(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
std::string TextOf(const std::filesystem::path& p) { return p.native(); }
std::string GenericTextOf(const std::filesystem::path& p) { return p.generic_string(); }

Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset, or paths built on it would start at the root.
  if (!h || !*h) return Fail(New("$HOME is not defined"));
  return std::string(h);
}

Result<std::string> CacheDir() {
  const char* x = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, since it would move with the working directory. The
  // fallback for HOME=/home/u is /home/u/.cache.
  if (x && x[0] == '/') return std::string(x);
  const char* h = std::getenv("HOME");
  if (!h || !*h) return Fail(New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return std::string(h) + "/.cache";
}

std::string SSHSystemConfig() { return "/etc/ssh/ssh_config"; }

namespace {

// isSymlink can be true only for data from lstat, because stat has already followed the link.
FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  // Drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100644 becomes
  // 0644.
  fi.mode = st.st_mode & 07777;
  fi.size = static_cast<uint64_t>(st.st_size);
  return fi;
}

}  // namespace

// Follows a symbolic link and describes its target, so a dangling link fails with ENOENT; Lstat
// describes the link itself.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return infoOf(st);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(ErrnoError("open", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before the call.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, false};
    if (ent->d_type == DT_DIR) {
      e.isDir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems do not fill in d_type. lstat keeps the answer the same as in the branch
      // above: a link to a directory is not a directory. An entry that vanished meanwhile is
      // listed with isDir false.
      e.isDir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(ErrnoError("readdirent", path, e));
  // Directory order is arbitrary. This order is by bytes, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<File> File::Open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from holding us at open; reads block again below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  File f;
  // From here f owns the descriptor, so the early return below closes it through the destructor.
  f.handle_ = fd;
  f.path_ = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  f.regular_ = S_ISREG(st.st_mode);
  // For a pipe or a device st_size says nothing useful about how much can be read, so size_ is 0
  // there.
  f.size_ = f.regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

// The source is left with handle_ -1, so its destructor closes nothing.
File::File(File&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)), regular_(o.regular_), size_(o.size_) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Releases the descriptor held so far; the self-assignment test keeps this from closing the
    // one about to be taken over.
    close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
    regular_ = o.regular_;
    size_ = o.size_;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a second close harmless, which matters as the destructor calls it too.
  handle_ = -1;
}

// May return fewer bytes than asked for; 0 for a nonzero n means the end of the file.
Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

namespace {

// Closes whatever descriptor fd holds when the scope ends, so it can be pointed at another one on
// the way. It must not be copied, or both copies would close the same number.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Opens rel one component at a time, each relative to the directory already held open, so swapping
// a folder for a link during the walk cannot lead it elsewhere. dir itself may be a link; nothing
// below it may. The target must be a regular file of at most cap bytes.
Result<std::string> ReadFileBeneath(const std::string& dir, std::string_view rel, size_t cap) {
  const std::string name = dir + "/" + std::string(rel);
  std::vector<std::string> parts;
  // Splits at slashes: "a//./b" gives a and b. from ends at rel.size() + 1, so the last part is
  // handled too. A leading slash yields an empty part and is dropped, so the path still starts at
  // dir.
  for (size_t from = 0; from <= rel.size();) {
    size_t slash = std::min(rel.find('/', from), rel.size());
    std::string_view part = rel.substr(from, slash - from);
    if (part == "..") return Fail(Errorf("open {}: the path climbs out of {}", name, dir));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    from = slash + 1;
  }
  // An empty rel or "." names dir itself, which cannot be read as a file.
  if (parts.empty()) return Fail(ErrnoError("open", name, EISDIR));
  FdCloser cur{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (cur.fd < 0) return Fail(ErrnoError("open", dir, errno));
  // O_NOFOLLOW reports a link in the way as ELOOP, or as ENOTDIR where a folder was asked for.
  auto refused = [&](const std::string& part, int e) {
    struct stat st {};
    // ENOTDIR can also mean a plain file in the middle of the path, so the entry is looked at
    // again and the link message is used only if it really is a link.
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(cur.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Errorf("open {}: a symbolic link is in the way, and we don't follow it", name);
    }
    return ErrnoError("open", name, e);
  };
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(refused(parts[i], errno));
    ::close(cur.fd);
    // The parent may be closed once its child is open. Storing next hands it to cur, which closes
    // it at the end.
    cur.fd = next;
  }
  // O_NONBLOCK keeps a FIFO from holding us at open; the type check below then refuses it.
  FdCloser file{::openat(cur.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return Fail(refused(parts.back(), errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(ErrnoError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", name));
  // Refuses a file that is already too large before reading any of it.
  if (static_cast<uintmax_t>(st.st_size) > cap) {
    return Fail(Errorf("read {}: {} bytes, over the {}-byte cap", name, st.st_size, cap));
  }
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // the file may still grow after the size check
    if (out.size() > cap) return Fail(Errorf("read {}: over the {}-byte cap", name, cap));
  }
  return out;
}

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be joined with a
// name or opened.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& path, unsigned mode) {
  AtomicFile f;
  f.path_ = path;
  f.mode_ = mode;
  const std::string dir = dirOf(path);
  // The name is hidden and unique; O_EXCL keeps us from following or reusing anything there.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = dir + "/." + baseOf(path) + ".tmp-" + RandomSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.handle_ = fd;
      f.tmp_ = tmp;
      return f;
    }
    // Only a name clash is worth another try; a missing directory or lacking permission would fail
    // the same way again.
    if (errno != EEXIST) return Fail(ErrnoError("open", tmp, errno));
  }
  return Fail(ErrnoError("open", path, EEXIST));
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), mode_(o.mode_) {
  // A moved-from string may still hold its text, and discard would then unlink the file that now
  // belongs to the new object.
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

// Drops an uncommitted file. After a successful Commit both fields are already reset, so this does
// nothing and the renamed file stays.
void AtomicFile::discard() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", tmp_, errno));
    }
    // write may accept only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Call it once, after the last Write: it gives up the descriptor, whatever the outcome.
Status AtomicFile::Commit() {
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::fchmod(fd, static_cast<mode_t>(mode_)) != 0) {
    int e = errno;
    ::close(fd);
    // tmp_ stays set on this and the other failures, so the destructor removes the temporary file.
    return Fail(ErrnoError("chmod", tmp_, e));
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", tmp_, errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail(ErrnoError("rename", path_, errno));
  // The temporary name no longer exists after the rename, so there is nothing left to unlink.
  tmp_.clear();
  return {};
}

// mkdir creates the directory or fails with EEXIST, so success means that this call made it. Mode
// 0700 keeps other users out.
Result<std::string> MkdirTemp(const std::string& parent, const std::string& prefix) {
  std::string base = parent.empty() ? SystemTempDir() : parent;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = base + "/" + prefix + RandomSuffix();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(ErrnoError("mkdir", path, errno));
  }
  return Fail(ErrnoError("mkdir", base + "/" + prefix, EEXIST));
}

// Creates missing parents first, by recursion, with the same mode less the umask. For "a/b/c" it
// makes a, then a/b, then a/b/c. A directory that exists keeps its mode.
Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirOf(path);
  // Stops at the root and at the working directory, which is also what ends the recursion.
  if (parent != path && parent != "." && parent != "/") ZARN_CHECK(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Another process may have created the directory since the check above; that counts as
    // success, but a file of that name does not.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, e));
  }
  return {};
}

// Replaces path in one step and flushes the data before the rename, so a crash should not leave
// the new name on unwritten content. On failure the old file stays and the temporary one is
// removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  // The name is hidden and unique; O_EXCL keeps us from following or reusing anything that
  // is already there.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + baseOf(path) + ".tmp-" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open", tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp, EEXIST));
  // Takes errno as an argument because the close and unlink inside it may change it.
  auto fail = [&](const char* op, int e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, tmp, e));
  };
  // The mode is set before any content exists, so a secret is never readable by others.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise the new name could reach the disk ahead of the data.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // Does not go through fail, which would close the descriptor a second time; by then the number
    // could belong to another thread's file.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path, e));
  }
  // Make the rename itself durable; a failure here cannot undo it, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string SystemTempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are cut so that joined paths do not double
  // them, but "/" alone is kept.
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Builds a text that changes when the file is replaced or its size or times change, so two results
// can be compared to notice a change. Links are followed.
Result<FileIdentity> Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("stat {}: not a regular file", path));
  FileIdentity id;
  id.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  // Nanoseconds are padded to nine digits, so 5 ns reads .000000005 and not .5.
  id.text = fmt::format("dev {} ino {} size {} mtime {}.{:09} ctime {}.{:09}", static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                        static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return id;
}

Status Flush(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int rc = ::fsync(fd);
  // Taken even on success, since close may change errno before rc is looked at.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("fsync", path, e));
  return {};
}

// Gives read-only bytes, either mapped or copied to memory, and the caller need not know which.
// The shared pointer keeps them alive.
Result<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  // Closes the descriptor on every return below. A mapping stays valid after its descriptor is
  // closed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  std::shared_ptr<MappedFile> f(new MappedFile());
  size_t size = static_cast<size_t>(st.st_size);
  // Pages of a mapping show later writes to the file; only a file that nobody else can write
  // is trusted to stay as it was read.
  bool ownOnly = (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
  // A file of ours with mode 0644 is mapped, one with 0664 is copied because its group can write
  // to it. mmap refuses a length of 0, so an empty file takes the copy path. So does a file whose
  // mapping fails.
  if (ownOnly && size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      f->data_ = static_cast<const uint8_t*>(p);
      f->size_ = size;
      f->mapped_ = true;
      return std::shared_ptr<const MappedFile>(std::move(f));
    }
  }
  f->buffer_.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, f->buffer_.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that were never filled if the file ended early.
  f->buffer_.resize(got);
  // Set only after the final resize, since resizing could move the buffer and leave data_
  // dangling.
  f->data_ = reinterpret_cast<const uint8_t*>(f->buffer_.data());
  f->size_ = got;
  return std::shared_ptr<const MappedFile>(std::move(f));
}

MappedFile::~MappedFile() {
  // Copied content is freed by buffer_ itself; only a real mapping may be passed to munmap.
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

#endif  // _WIN32

}  // namespace zarn::platform::fsutil
