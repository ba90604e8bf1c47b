/*
 * Carries out the host file operations with POSIX descriptor calls, passing each relative path
 * straight to an *at function together with its folder descriptor. Results go back as the call's
 * own return value, or through an out parameter filled only on success, and errno is left as the
 * system call set it for the caller to read next. There is no shared state; small helpers convert
 * times, file modes and flags between the host's form and the one declared in the header.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wasm/wasi/hostfs.h"

namespace zarn::platform::wasm::wasi::hostfs {

namespace {

uint64_t ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

Type typeOf(mode_t m) {
  if (S_ISDIR(m)) return Type::Directory;
  if (S_ISREG(m)) return Type::Regular;
  if (S_ISLNK(m)) return Type::Symlink;
  if (S_ISCHR(m)) return Type::CharDevice;
  if (S_ISBLK(m)) return Type::BlockDevice;
  return Type::Unknown;
}

void fill(const struct stat& st, Stat& out) {
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.nlink = st.st_nlink;
  out.size = static_cast<uint64_t>(st.st_size);
  out.atim = ns(st.st_atim);
  out.mtim = ns(st.st_mtim);
  out.ctim = ns(st.st_ctim);
  out.type = typeOf(st.st_mode);
}

// A time that is not set gets UTIME_OMIT in tv_nsec, which tells the kernel to leave that time
// alone; 1500000000 ns becomes 1 s and 500000000 ns.
void spec(const Times& t, struct timespec ts[2]) {
  auto set = [](struct timespec& s, bool given, uint64_t v) {
    s.tv_sec = given ? static_cast<time_t>(v / 1000000000ull) : 0;
    s.tv_nsec = given ? static_cast<long>(v % 1000000000ull) : UTIME_OMIT;
  };
  set(ts[0], t.setAtim, t.atim);
  set(ts[1], t.setMtim, t.mtim);
}

}  // namespace

int OpenDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int OpenAt(int dirfd, const std::string& rel, int flags) {
  // O_NOFOLLOW covers the final component only, so the caller must have resolved links in the
  // folders before it.
  int f = O_CLOEXEC | O_NOFOLLOW;
  if (flags & kDirectory) f |= O_DIRECTORY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kExcl) f |= O_EXCL;
  if (flags & kTrunc) f |= O_TRUNC;
  if (flags & kAppend) f |= O_APPEND;
  bool read = flags & kRead, write = flags & kWrite;
  // With neither kRead nor kWrite the file opens for reading, since POSIX needs one of the three
  // access modes.
  f |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  return ::openat(dirfd, rel.c_str(), f, 0644);
}

int Close(int fd) { return ::close(fd); }
int Dup(int fd) { return ::dup(fd); }
int64_t Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
int64_t Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int64_t PRead(int fd, void* buf, size_t n, uint64_t offset) { return ::pread(fd, buf, n, static_cast<off_t>(offset)); }
int64_t PWrite(int fd, const void* buf, size_t n, uint64_t offset) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int64_t Seek(int fd, int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
}

int FStat(int fd, Stat& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  fill(st, out);
  return 0;
}

int StatAt(int dirfd, const std::string& rel, Stat& out) {
  struct stat st;
  if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill(st, out);
  return 0;
}

int Truncate(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int SetTimes(int fd, const Times& t) {
  struct timespec ts[2];
  spec(t, ts);
  return ::futimens(fd, ts);
}

int SetTimesAt(int dirfd, const std::string& rel, const Times& t) {
  struct timespec ts[2];
  spec(t, ts);
  return ::utimensat(dirfd, rel.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

int ReadDir(int dirfd, std::vector<DirEntry>& out) {
  // Opening "." gives the stream a descriptor of its own: closedir closes it while dirfd stays
  // open, and a second listing starts from the beginning again.
  int dfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    // close may overwrite errno, so the fdopendir failure is kept across it.
    int e = errno;
    ::close(dfd);
    errno = e;
    return -1;
  }
  while (struct dirent* de = ::readdir(d)) {
    struct stat sb;
    Type type = Type::Unknown;
    // An entry whose lookup fails, such as one deleted meanwhile, stays in the list as Unknown.
    if (::fstatat(dirfd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(sb.st_mode);
    out.push_back({de->d_name, static_cast<uint64_t>(de->d_ino), type});
  }
  ::closedir(d);
  return 0;
}

int MkdirAt(int dirfd, const std::string& rel) { return ::mkdirat(dirfd, rel.c_str(), 0755); }
int UnlinkAt(int dirfd, const std::string& rel, bool dir) { return ::unlinkat(dirfd, rel.c_str(), dir ? AT_REMOVEDIR : 0); }
int RenameAt(int fromfd, const std::string& from, int tofd, const std::string& to) {
  return ::renameat(fromfd, from.c_str(), tofd, to.c_str());
}
int LinkAt(int fromfd, const std::string& from, int tofd, const std::string& to) {
  return ::linkat(fromfd, from.c_str(), tofd, to.c_str(), 0);
}
int SymlinkAt(const std::string& target, int dirfd, const std::string& rel) {
  return ::symlinkat(target.c_str(), dirfd, rel.c_str());
}

int ReadlinkAt(int dirfd, const std::string& rel, std::string& out) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, rel.c_str(), buf.data(), buf.size());
  if (n < 0) return -1;
  // readlinkat writes no terminator, so its count sets the string's length.
  buf.resize(static_cast<size_t>(n));
  out = std::move(buf);
  return 0;
}

int SetAppend(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  // Starts from the current flags so that only O_APPEND changes.
  return ::fcntl(fd, F_SETFL, on ? (fl | O_APPEND) : (fl & ~O_APPEND));
}

}  // namespace zarn::platform::wasm::wasi::hostfs
