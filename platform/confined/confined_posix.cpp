/*
 * Implements the confined root on POSIX systems. OpenRoot holds a descriptor for the directory;
 * each operation splits its path with components and lets walk descend from that descriptor one
 * name at a time, so the kernel never resolves a multi-part path. Create then opens the last name
 * beneath the directory walk returns and hands the descriptor to a PosixFile. Descriptors are
 * owned by Fd throughout, so early error returns close them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/confined/confined.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::platform::confined {

// Callers match this by node identity, so another error with the same text would not compare
// equal.
const Error ErrEscapes = platform::errors::New("path escapes from parent");

namespace {

using platform::fsutil::ErrnoError;

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind, so one descriptor is
// never closed by two owners.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Resolves `..` on the text alone, before touching the disk: "a/./b/../c" gives a, c, while "../x"
// fails because nothing is left to pop. An empty path or "." gives an empty list, meaning the root
// itself.
Result<std::vector<std::string>> components(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return Fail(ErrEscapes);
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= rel.size()) {
    size_t slash = rel.find('/', from);
    std::string_view part = rel.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part == "..") {
      if (out.empty()) return Fail(ErrEscapes);
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

class PosixFile final : public RootFile {
 public:
  PosixFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  Status Write(std::string_view data) override {
    // write may take only part of the data, so the loop continues with the remainder and retries
    // when a signal interrupts it.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", name_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Close() override {
    // Releasing first keeps the destructor from closing the same number again, and makes a second
    // Close succeed without effect. Only Close reports a close error; the destructor drops it.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close", name_, errno));
    return Ok();
  }

 private:
  Fd fd_;
  std::string name_;
};

class PosixRoot final : public Root {
 public:
  PosixRoot(Fd fd, std::string name) : Root(std::move(name)), fd_(std::move(fd)) {}

  Status MkdirAll(std::string_view rel, unsigned perm) override {
    ZARN_TRY(parts, components(rel));
    ZARN_TRY(dir, walk(parts, parts.size(), perm, std::string(rel)));
    (void)dir;
    return Ok();
  }

  Result<std::unique_ptr<RootFile>> Create(std::string_view rel, unsigned perm) override {
    std::string name(rel);
    ZARN_TRY(parts, components(rel));
    if (parts.empty()) return Fail(ErrnoError("open", name, EISDIR));
    // The parent is walked without perm, so missing directories are an error here; call MkdirAll
    // first.
    ZARN_TRY(dir, walk(parts, parts.size() - 1, std::nullopt, name));
    // O_NOFOLLOW refuses a link planted at the final name; O_NONBLOCK keeps a planted FIFO
    // from blocking us before the type check below.
    int fd = ::openat(dir.get(), parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
    if (fd < 0) return Fail(ErrnoError("open", name, errno));
    Fd file(fd);
    struct stat st {};
    // The check uses the open descriptor rather than the path, so it describes the very object
    // that will be written.
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("open", name, errno));
    if (!S_ISREG(st.st_mode)) return Fail(ErrnoError("open", name, EINVAL));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<RootFile>(new PosixFile(std::move(file), name));
  }

 private:
  // walk opens the first n components as directories without following links, creating
  // missing ones when perm is set.
  Result<Fd> walk(const std::vector<std::string>& parts, size_t n, std::optional<unsigned> perm, const std::string& name) {
    // A duplicate lets the loop close each directory as it moves down while fd_ stays open for
    // later calls.
    Fd cur(::dup(fd_.get()));
    if (cur.get() < 0) return Fail(ErrnoError("open", name, errno));
    for (size_t i = 0; i < n; i++) {
      const char* part = parts[i].c_str();
      int next = ::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && perm) {
        // EEXIST is accepted because another process may have made the name since the failed open;
        // the second openat still insists on a real directory.
        if (::mkdirat(cur.get(), part, *perm) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", name, errno));
        next = ::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // a symbolic link in the way reads as ELOOP or ENOTDIR
        return Fail(ErrnoError(perm ? "mkdir" : "open", name, errno));
      }
      cur = Fd(next);
    }
    return cur;
  }

  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<Root>> OpenRoot(const std::string& dir) {
  // Links in dir itself are followed; confinement starts at the directory this opens.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  return std::unique_ptr<Root>(new PosixRoot(Fd(fd), dir));
}

}  // namespace zarn::platform::confined
