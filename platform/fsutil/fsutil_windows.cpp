// The Windows side of fsutil: wide-character paths, owner-only DACLs where POSIX uses 0600 and
// 0700, and handle-relative opens that refuse reparse points for confined reads.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/fsutil/fsutil.h"
#include "platform/win/win.h"

namespace zarn::platform::fsutil {

using platform::errors::Errorf;
using platform::errors::New;
using win::Handle;
using win::Narrow;
using win::Widen;

// The same conversion as every wide call here, so a name never throws on the way.
std::filesystem::path PathOf(std::string_view utf8) { return std::filesystem::path(Widen(utf8)); }
std::string TextOf(const std::filesystem::path& p) { return Narrow(p.native()); }
std::string GenericTextOf(const std::filesystem::path& p) { return Narrow(p.generic_wstring()); }

namespace {

// Call this straight after the failed Windows call, since a later call may replace the thread's
// last error. The code is turned into an errno value, so errors here are sorted into kinds the
// same way as on POSIX.
Error lastError(std::string op, const std::string& path) {
  return ErrnoError(std::move(op), path, win::ErrnoOf(GetLastError()));
}

std::string env(const wchar_t* name) {
  // Asked without a buffer, the call returns the size including the final null; the second call
  // returns the length without it. For a value of 4 characters n is 5 and then 4, and the resize
  // drops the spare character. An unset variable gives 0 and so an empty string.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return Narrow(v);
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// dirOf keeps a root ("C:/", "/", "\\server\share") whole.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  // A bare name lives in the current folder, so "f" gives ".". A bare drive such as "C:" is its
  // own parent, which MkdirAll relies on to stop climbing.
  if (slash == std::string::npos) return path.size() == 2 && path[1] == ':' ? path : ".";
  if (slash == 0) return path.substr(0, 1);
  // "C:/x" gives "C:/" and not "C:", because a drive without its slash means the current folder on
  // that drive.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// A path that ends in a separator has an empty last name: "a/b/" gives "".
std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches "/", "C:" and "C:\". MkdirAll does not try to create these.
bool isRoot(const std::string& path) {
  if (path.size() == 1 && isSep(path[0])) return true;
  if (path.size() == 2 && path[1] == ':') return true;
  return path.size() == 3 && path[1] == ':' && isSep(path[2]);
}

// private: nobody but the owner may read (0600, 0700); such files get the owner-only DACL.
bool isPrivate(unsigned mode) { return (mode & 077) == 0; }

FileInfo infoOf(DWORD attrs, DWORD tag) {
  FileInfo fi;
  // Symbolic links and junctions count as links. Files with other reparse tags are described by
  // their plain attributes, as ordinary files or folders.
  bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
  fi.isSymlink = link;
  // A link to a folder carries the directory attribute too, so the link test comes first and keeps
  // the three kinds exclusive.
  fi.isDir = !link && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  fi.isRegular = !link && !fi.isDir;
  // The mode is made up from the one read-only attribute. Folders are tested first, so that
  // attribute does not change their mode.
  fi.mode = fi.isDir ? 0777 : (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return fi;
}

// Shared by Stat and Lstat, which differ only in flags: with 0 the open follows links and the
// target is described, with FILE_FLAG_OPEN_REPARSE_POINT the link itself is. Only attribute access
// is asked for, and all sharing is granted, so files in use by others can be described. Backup
// semantics are what let a folder be opened.
Result<FileInfo> statHandle(const std::string& op, const std::string& path, DWORD flags) {
  Handle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!h.valid()) return Fail(lastError(op, path));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return Fail(lastError(op, path));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    FileInfo fi;  // a device or a pipe: neither folder nor regular file
    return fi;
  }
  FileInfo fi = infoOf(tag.FileAttributes, tag.ReparseTag);
  FILE_STANDARD_INFO std{};
  // A failed size query is not an error: size stays 0 and the rest of the answer stands.
  if (fi.isRegular && GetFileInformationByHandleEx(h.get(), FileStandardInfo, &std, sizeof std)) {
    fi.size = static_cast<uint64_t>(std.EndOfFile.QuadPart);
  }
  return fi;
}

}  // namespace

Result<std::string> HomeDir() {
  std::string h = env(L"USERPROFILE");
  // Unset and empty are treated alike, so callers never build paths on an empty home.
  if (h.empty()) return Fail(New("%userprofile% is not defined"));
  return h;
}

Result<std::string> CacheDir() {
  std::string d = env(L"LocalAppData");
  if (d.empty()) return Fail(New("%LocalAppData% is not defined"));
  return d;
}

std::string SSHSystemConfig() {
  std::string d = env(L"ProgramData");
  // An absent ProgramData variable falls back to its usual place. The file is not checked for
  // existence.
  return (d.empty() ? std::string("C:\\ProgramData") : d) + "\\ssh\\ssh_config";
}

Result<FileInfo> Stat(const std::string& path) { return statHandle("stat", path, 0); }

Result<FileInfo> Lstat(const std::string& path) { return statHandle("lstat", path, FILE_FLAG_OPEN_REPARSE_POINT); }

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  std::string pattern = path;
  if (!pattern.empty() && !isSep(pattern.back())) pattern += '\\';
  pattern += '*';
  HANDLE h = FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  std::vector<DirEntry> out;
  DWORD err = ERROR_SUCCESS;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    // a link to a folder is not a folder here, as lstat would say
    bool link = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    out.push_back({Narrow(name), !link && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)});
  } while (FindNextFileW(h, &fd) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(h);
  // The file system's own order is not relied on. Names compare by their UTF-8 bytes, so "B" comes
  // before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Reads from the handle's current position to the end and leaves the handle open for its owner.
// The cap is tested after each block, so at most one block beyond it is held in memory before the
// error. With a cap of 100, 100 bytes pass and 101 fail; SIZE_MAX means no cap, as no string can
// exceed it.
Result<std::string> readAll(HANDLE h, const std::string& name, size_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The leading :: is needed, because this namespace has a ReadFile of its own that hides the
    // Windows one.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // A pipe whose writer has gone reports this code; it is the normal end of the data.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return Fail(lastError("read", name));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > cap) return Fail(Errorf("read {}: over the {}-byte cap", name, cap));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(lastError("open", path));
  return readAll(h.get(), path, SIZE_MAX);
}

namespace {

// The header stores handles as intptr_t so that it need not include windows.h. Its -1 is the same
// value as INVALID_HANDLE_VALUE.
HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<File> File::Open(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  File f;
  // From here on f owns the handle, and its destructor closes it on any way out.
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  LARGE_INTEGER size{};
  // Pipes and devices open successfully but are marked not regular, with size 0. A folder does not
  // get this far: CreateFileW refuses it without backup semantics.
  f.regular_ = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size);
  f.size_ = f.regular_ ? static_cast<uint64_t>(size.QuadPart) : 0;
  return f;
}

File::File(File&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)), regular_(o.regular_), size_(o.size_) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The old handle is closed before it is overwritten, or it would leak. Without the self-check,
    // moving a File onto itself would close the file it should keep.
    close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
    regular_ = o.regular_;
    size_ = o.size_;
  }
  return *this;
}

File::~File() { close(); }

// Can be called repeatedly, since the -1 left behind marks the handle as gone.
void File::close() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  // The Windows count is 32 bits wide, so one call asks for at most 1 GiB (1 << 30). A larger n
  // gives a short read, which callers must expect anyway; they loop until 0.
  if (!::ReadFile(asHandle(handle_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(lastError("read", path_));
  }
  return static_cast<size_t>(got);
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, unsigned mode) {
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (isPrivate(mode)) {
    sa = owner.attributes();
    // Failing here is deliberate: a null sa means default access, which would open a private file
    // to others.
    if (!sa) return Fail(Errorf("open {}: cannot build an owner-only access list", path));
  }
  AtomicFile f;
  f.path_ = path;
  f.mode_ = mode;
  const std::string dir = dirOf(path);
  // A root already ends in its separator: "C:\" gets none, "C:\x" gets one. The temporary file
  // must share the target's folder, since the rename in Commit does not cross volumes.
  const std::string sep = dir.empty() || isSep(dir.back()) ? "" : "\\";
  // CREATE_NEW neither follows nor reuses anything already there.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = dir + sep + "." + baseOf(path) + ".tmp-" + RandomSuffix();
    // Share mode 0 keeps everyone else from opening the file while it is being written.
    HANDLE h = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE | DELETE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      f.handle_ = reinterpret_cast<intptr_t>(h);
      f.tmp_ = tmp;
      // Returning moves f into the result. The emptied f is then destroyed, so the move
      // constructor must leave it with nothing to delete.
      return f;
    }
    DWORD e = GetLastError();
    // Only a name clash is worth another random suffix; anything else, such as a missing folder,
    // would fail again and is reported at once.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return Fail(ErrnoError("open", tmp, win::ErrnoOf(e)));
  }
  return Fail(ErrnoError("open", path, EEXIST));
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), mode_(o.mode_) {
  // A moved-from string may still hold its text. Left there, the old object's destructor would
  // delete the file the new one is writing.
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

// Closes first, because the handle was opened without delete sharing and would block DeleteFileW.
// After a successful Commit both fields are empty and nothing happens.
void AtomicFile::discard() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
  if (!tmp_.empty()) DeleteFileW(Widen(tmp_).c_str());
  tmp_.clear();
}

Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB. The view
    // moves on by n, the bytes really written, so a short write is continued.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &n, nullptr)) return Fail(lastError("write", tmp_));
    data.remove_prefix(n);
  }
  return {};
}

Status AtomicFile::Commit() {
  // The field is cleared before the close, so the destructor cannot close the same handle again.
  // The file has to be closed before the move, which its share mode of 0 would otherwise block.
  HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return Fail(lastError("close", tmp_));
  if (!MoveFileExW(Widen(tmp_).c_str(), Widen(path_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(lastError("rename", path_));
  }
  // Cleared only after the rename succeeded. On the failures above tmp_ keeps its name, and the
  // destructor removes the temporary file.
  tmp_.clear();
  return {};
}

Result<std::string> ReadFileBeneath(const std::string& dir, std::string_view rel, size_t cap) {
  const std::string name = dir + "/" + std::string(rel);
  std::vector<std::wstring> parts;
  // Splits at "/" and drops empty and "." components: "./sub//out.json" gives "sub" and
  // "out.json". min turns a missing slash into the end of the text, and from then steps past the
  // end to finish the loop.
  for (size_t from = 0; from <= rel.size();) {
    size_t slash = std::min(rel.find('/', from), rel.size());
    std::string_view part = rel.substr(from, slash - from);
    // Only a whole component of two dots is refused; a name such as "..a" passes.
    if (part == "..") return Fail(Errorf("open {}: the path climbs out of {}", name, dir));
    if (!part.empty() && part != ".") parts.push_back(Widen(part));
    from = slash + 1;
  }
  // A rel such as "" or "." names the folder itself. Leaving here also guarantees that
  // parts.back() below exists.
  if (parts.empty()) return Fail(ErrnoError("open", name, EISDIR));
  // dir itself is opened in the ordinary way; the no-link rule applies to the components of rel.
  // Delete sharing is left out, so the folder cannot be renamed or removed during the walk.
  Handle cur(CreateFileW(Widen(dir).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!cur.valid()) return Fail(lastError("open", dir));
  auto refused = [&](const std::wstring& part, DWORD code) {
    if (code == ERROR_CANT_RESOLVE_FILENAME) {
      return Errorf("open {}: a symbolic link is in the way, and we don't follow it", name);
    }
    if (code == ERROR_INVALID_NAME) return Errorf("open {}: {} is not a plain file name", name, Narrow(part));
    return ErrnoError("open", name, win::ErrnoOf(code));
  };
  // Goes through every component but the last: for "sub/out.json" it opens "sub", and the file is
  // opened after the loop.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    Handle next;
    DWORD rc = win::OpenBeneath(cur.get(), parts[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                                FILE_DIRECTORY_FILE, next);
    if (rc != ERROR_SUCCESS) return Fail(refused(parts[i], rc));
    // The next component is looked up from this open handle, not from a path, so swapping a
    // folder's name for a link during the walk does not redirect it.
    cur = std::move(next);
  }
  Handle file;
  DWORD rc = win::OpenBeneath(cur.get(), parts.back(), GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
  if (rc == ERROR_ACCESS_DENIED || rc == ERROR_DIRECTORY) {
    return Fail(Errorf("open {}: not a regular file", name));
  }
  if (rc != ERROR_SUCCESS) return Fail(refused(parts.back(), rc));
  LARGE_INTEGER size{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return Fail(Errorf("open {}: not a regular file", name));
  if (!GetFileSizeEx(file.get(), &size)) return Fail(lastError("stat", name));
  // Refuses by size before reading anything. readAll checks the same cap again, since the file may
  // grow after this point.
  if (static_cast<uint64_t>(size.QuadPart) > cap) {
    return Fail(Errorf("read {}: {} bytes, over the {}-byte cap", name, size.QuadPart, cap));
  }
  return readAll(file.get(), name, cap);
}

Result<std::string> MkdirTemp(const std::string& parent, const std::string& prefix) {
  std::string base = parent.empty() ? SystemTempDir() : parent;
  win::OwnerOnly owner;
  if (!owner.attributes()) return Fail(Errorf("mkdir {}: cannot build an owner-only access list", base));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = base + "\\" + prefix + RandomSuffix();
    // CreateDirectoryW fails when the name exists, so a returned path is a folder made by this
    // call. Only a name clash leads to another try.
    if (CreateDirectoryW(Widen(path).c_str(), owner.attributes())) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Fail(lastError("mkdir", path));
  }
  return Fail(ErrnoError("mkdir", base + "\\" + prefix, EEXIST));
}

Status MkdirAll(const std::string& path, unsigned mode) {
  auto st = Stat(path);
  // Stat follows links, so a link to a folder counts as an existing folder. Any failure of Stat is
  // taken as "not there", and the creation below reports the real trouble.
  if (st) {
    if (st->isDir) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirOf(path);
  // Parents come first. For "C:/a/b" on an empty drive the call goes to "C:/a", stops there
  // because "C:/" is a root, and creates "C:/a" and then "C:/a/b".
  if (parent != path && parent != "." && !isRoot(parent)) ZARN_CHECK(MkdirAll(parent, mode));
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (isPrivate(mode)) {
    sa = owner.attributes();
    if (!sa) return Fail(Errorf("mkdir {}: cannot build an owner-only access list", path));
  }
  if (!CreateDirectoryW(Widen(path).c_str(), sa)) {
    DWORD e = GetLastError();
    // Another process may have made the folder since the Stat above, which is as good as success.
    // It also covers a trailing separator: for "a/b/" the parent step has already created "a/b".
    if (e == ERROR_ALREADY_EXISTS && Stat(path).value_or(FileInfo{}).isDir) return {};
    return Fail(ErrnoError("mkdir", path, win::ErrnoOf(e)));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = dirOf(path);
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (isPrivate(mode)) {
    sa = owner.attributes();
    if (!sa) return Fail(Errorf("open {}: cannot build an owner-only access list", path));
  }
  std::string tmp;
  Handle h;
  // CREATE_NEW neither follows nor reuses anything already there; the access list is set at
  // creation, so a secret is never readable by others.
  for (int attempt = 0; attempt < 16 && !h.valid(); ++attempt) {
    std::string sep = dir.empty() || isSep(dir.back()) ? "" : "\\";
    tmp = dir + sep + "." + baseOf(path) + ".tmp-" + RandomSuffix();
    h.reset(CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE | DELETE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(lastError("open", tmp));
    }
  }
  // Reached when all sixteen names were taken.
  if (!h.valid()) return Fail(ErrnoError("open", tmp, EEXIST));
  // The error is captured first, because closing and deleting may overwrite it. The handle is
  // closed before the delete, which its share mode would block.
  auto fail = [&](const char* op) -> Status {
    Error e = lastError(op, tmp);
    h.reset();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(e);
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) return fail("write");
    off += n;
  }
  // The content has to be on disk before the rename: otherwise a crash could leave the final name
  // on an incomplete file.
  if (!FlushFileBuffers(h.get())) return fail("sync");
  // Closed before the move, because a handle opened with share mode 0 blocks renaming.
  h.reset();
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = lastError("rename", path);
    // The handle is already closed here, so only the temporary file is left to clean up. The old
    // file at path remains.
    DeleteFileW(Widen(tmp).c_str());
    return Fail(e);
  }
  return {};
}

std::string SystemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // The call returns 0 on failure and the size it needs when the buffer is too small; both lead to
  // the fixed folder. The trimming below stops at three characters, so "C:\" keeps its separator.
  std::string dir = n && n <= MAX_PATH ? Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  while (dir.size() > 3 && isSep(dir.back())) dir.pop_back();
  return dir;
}

namespace {

constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 1970 in 100 ns ticks since 1601

// A time 10,000,000 ticks past the epoch gives 1,000,000,000 ns, one second. Earlier times come
// out negative.
int64_t unixNs(LARGE_INTEGER t) { return (t.QuadPart - kUnixEpochTicks) * 100; }

std::string hex(const BYTE* p, size_t n) {
  std::string out;
  // Goes from the last byte to the first, so a little-endian number prints with its highest digits
  // first: bytes 01 02 give "0201". Testing before the decrement lets the unsigned counter stop at
  // 0.
  for (size_t i = n; i-- > 0;) out += fmt::format("{:02x}", p[i]);
  return out;
}

// openRegular opens the file a path names (through links, as a read would) without keeping
// anyone from reading, writing, renaming or deleting it meanwhile.
Result<Handle> openRegular(const std::string& op, const std::string& path, DWORD access, DWORD share) {
  Handle h(CreateFileW(Widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    // A folder cannot be opened without backup semantics: it is not a regular file either.
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      // Stat can open folders, so it tells a folder apart from a file that access was denied to.
      auto st = Stat(path);
      if (st && st->isDir) return Fail(Errorf("{} {}: not a regular file", op, path));
    }
    return Fail(lastError(op, path));
  }
  FILE_STANDARD_INFO std{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK ||
      (GetFileInformationByHandleEx(h.get(), FileStandardInfo, &std, sizeof std) && std.Directory)) {
    return Fail(Errorf("{} {}: not a regular file", op, path));
  }
  return h;
}

}  // namespace

Result<FileIdentity> Identify(const std::string& path) {
  // Attribute access with full sharing works even while another program is writing the file.
  auto h = openRegular("stat", path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return Fail(h.error());
  // The volume and the file's 128-bit number; file systems without it (FAT) give the 64-bit
  // index of the older call.
  std::string where;
  FILE_ID_INFO idInfo{};
  if (GetFileInformationByHandleEx(h->get(), FileIdInfo, &idInfo, sizeof idInfo)) {
    where = fmt::format("volume {:016x} id {}", idInfo.VolumeSerialNumber, hex(idInfo.FileId.Identifier, 16));
  } else {
    // The 64-bit index is padded with 16 zero digits, so both forms give 32 hex digits.
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h->get(), &bh)) return Fail(lastError("stat", path));
    where = fmt::format("volume {:016x} id {:016x}{:08x}{:08x}", static_cast<uint64_t>(bh.dwVolumeSerialNumber), 0,
                        bh.nFileIndexHigh, bh.nFileIndexLow);
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO std{};
  if (!GetFileInformationByHandleEx(h->get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h->get(), FileStandardInfo, &std, sizeof std)) {
    return Fail(lastError("stat", path));
  }
  FileIdentity id;
  // The text below keeps the raw 100 ns ticks, which serve only for comparison; changedNs is
  // converted so callers can set it against a clock.
  id.changedNs = unixNs(basic.ChangeTime);
  id.text = fmt::format("{} size {} mtime {} ctime {}", where, static_cast<int64_t>(std.EndOfFile.QuadPart),
                        static_cast<int64_t>(basic.LastWriteTime.QuadPart), static_cast<int64_t>(basic.ChangeTime.QuadPart));
  return id;
}

Status Flush(const std::string& path) {
  // Flushing needs write access to the file.
  auto h = openRegular("open", path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h) return Fail(h.error());
  if (!FlushFileBuffers(h->get())) return Fail(lastError("flush", path));
  return {};
}

Result<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::string& path) {
  // Nobody may write the file while it is open here: the mapping's pages stay what was read.
  auto h = openRegular("open", path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  // Without write sharing the open also fails when another program already has the file open for
  // writing.
  if (!h) return Fail(h.error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h->get(), &size)) return Fail(lastError("stat", path));
  // Matters where size_t is 32 bits: a larger file could be neither mapped nor buffered whole.
  if (static_cast<uint64_t>(size.QuadPart) > SIZE_MAX / 2) return Fail(ErrnoError("read", path, EFBIG));
  // The constructor is private, which std::make_shared cannot call.
  std::shared_ptr<MappedFile> f(new MappedFile());
  // Windows refuses to map an empty file, so that case goes to the read below and gives size 0.
  if (size.QuadPart > 0) {
    HANDLE m = CreateFileMappingW(h->get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (m) {
      void* p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
      if (p) {
        f->data_ = static_cast<const uint8_t*>(p);
        f->size_ = static_cast<size_t>(size.QuadPart);
        f->mapped_ = true;
        f->mapping_ = m;
        // The object takes over the open handle, so other programs are refused writes for as long
        // as the mapping lives.
        f->handle_ = reinterpret_cast<intptr_t>(h->release());
        return std::shared_ptr<const MappedFile>(std::move(f));
      }
      // A failed view is not an error. The content is read instead, and the file is closed on
      // return, since the buffer is a private copy.
      CloseHandle(m);
    }
  }
  auto text = readAll(h->get(), path, SIZE_MAX);
  if (!text) return Fail(text.error());
  f->buffer_ = std::move(*text);
  // Taken after the move, because a short string keeps its bytes inside the object and the old
  // address would be wrong. It stays valid, as a MappedFile is neither copied nor moved.
  f->data_ = reinterpret_cast<const uint8_t*>(f->buffer_.data());
  f->size_ = f->buffer_.size();
  return std::shared_ptr<const MappedFile>(std::move(f));
}

// Undoes Open in reverse: the view, the mapping object, then the file. When the content was read
// none of the three is set, and buffer_ frees itself.
MappedFile::~MappedFile() {
  if (mapped_) UnmapViewOfFile(data_);
  if (mapping_) CloseHandle(mapping_);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace zarn::platform::fsutil
