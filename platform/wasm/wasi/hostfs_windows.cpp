// The Windows host operations: every path is opened one component at a time relative to the
// folder handle before it (NtCreateFile with a root directory), and a reparse point anywhere
// on the way is refused, so no link or junction, planted before or during a call, leads out of
// a mount. Names Windows would read as something else (`\`, drive letters, streams, devices)
// are refused too.
#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/wasm/wasi/hostfs.h"
#include "platform/win/win.h"

namespace zarn::platform::wasm::wasi::hostfs {

namespace {

using win::Handle;

// The CRT descriptor keeps owning the handle returned here, so callers must not close it;
// duplicate makes one they may own.
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Turns a Windows error into errno and -1, so a caller can end with return fail(code).
// ERROR_CANT_RESOLVE_FILENAME is mapped here to ELOOP, the value POSIX gives for a link refused by
// O_NOFOLLOW.
int fail(DWORD code) {
  errno = code == ERROR_CANT_RESOLVE_FILENAME ? ELOOP : win::ErrnoOf(code);
  return -1;
}

// Empty and "." components are dropped, so "a//b/." gives a and b, and "" or "." gives nothing.
// ".." is kept for walk and openBeneath to refuse.
std::vector<std::wstring> split(const std::string& rel) {
  std::vector<std::wstring> out;
  size_t from = 0;
  while (from <= rel.size()) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(from, slash - from);
    if (!part.empty() && part != ".") out.push_back(win::Widen(part));
    from = slash + 1;
  }
  return out;
}

// The new handle has the same access as h and belongs to out, so closing it leaves the descriptor
// behind h open.
DWORD duplicate(HANDLE h, Handle& out) {
  HANDLE d = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return GetLastError();
  }
  out.reset(d);
  return ERROR_SUCCESS;
}

// walk opens the first n components beneath root as folders.
DWORD walk(int rootfd, const std::vector<std::wstring>& parts, size_t n, Handle& out) {
  Handle cur;
  // cur closes its handle when it is replaced, so it starts from a duplicate and not from the root
  // descriptor's own handle. With n of 0 that duplicate is the result.
  if (DWORD rc = duplicate(osHandle(rootfd), cur)) return rc;
  for (size_t i = 0; i < n; i++) {
    Handle next;
    if (parts[i] == L"..") return ERROR_ACCESS_DENIED;  // the caller resolved these already
    // Each folder is opened from the handle of the one before, so renaming a parent during the
    // walk cannot redirect the steps already taken.
    DWORD rc = win::OpenBeneath(cur.get(), parts[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                                FILE_DIRECTORY_FILE, next);
    if (rc) return rc;
    cur = std::move(next);
  }
  out = std::move(cur);
  return ERROR_SUCCESS;
}

// openBeneath opens rel beneath rootfd; "." (no components) is the root itself.
DWORD openBeneath(int rootfd, const std::string& rel, ACCESS_MASK access, ULONG disposition, ULONG options,
                  Handle& out) {
  // A rooted name is the guest's mistake, not a name beneath the mount: refuse it as the
  // POSIX side's openat would leave the mount with it.
  if (!rel.empty() && rel.front() == '/') return ERROR_INVALID_NAME;
  auto parts = split(rel);
  if (parts.empty()) {
    // The root needs no name lookup, but its handle may lack the access asked for, so it is opened
    // again with it. FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
    HANDLE h = ReOpenFile(osHandle(rootfd), access | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return duplicate(osHandle(rootfd), out);
    out.reset(h);
    return ERROR_SUCCESS;
  }
  Handle parent;
  if (DWORD rc = walk(rootfd, parts, parts.size() - 1, parent)) return rc;
  if (parts.back() == L"..") return ERROR_ACCESS_DENIED;
  return win::OpenBeneath(parent.get(), parts.back(), access, disposition, options, out);
}

// FILETIME counts 100 ns ticks from 1601; times before 1970 become 0, as the unsigned result
// cannot hold them. One second after 1970 is 10000000 ticks past the epoch, which gives 1000000000
// ns.
uint64_t ns(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks since 1601
  return t < kUnixEpoch ? 0 : (t - kUnixEpoch) * 100;
}

// The inverse of ns, dropping what is under 100 ns: 1234 becomes 12 ticks past the epoch and reads
// back as 1200.
FILETIME filetime(uint64_t nanos) {
  uint64_t t = nanos / 100 + 116444736000000000ull;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int statHandle(HANDLE h, Stat& out) {
  // Consoles, pipes and other handles that are not disk files have no file information, so they
  // report a character device with zeros elsewhere.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    out = Stat{};
    out.type = Type::CharDevice;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return fail(GetLastError());
  out.dev = info.dwVolumeSerialNumber;
  out.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.nlink = info.nNumberOfLinks;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.atim = ns(info.ftLastAccessTime);
  out.mtim = ns(info.ftLastWriteTime);
  // This structure carries no change time, so the last write time stands in.
  out.ctim = ns(info.ftLastWriteTime);
  // The reparse test comes first because a junction also has the directory attribute.
  out.type = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Type::Symlink
             : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Type::Directory
                                                                   : Type::Regular;
  return 0;
}

int setTimes(HANDLE h, const Times& t) {
  FILETIME a = filetime(t.atim), m = filetime(t.mtim);
  if (!SetFileTime(h, nullptr, t.setAtim ? &a : nullptr, t.setMtim ? &m : nullptr)) return fail(GetLastError());
  return 0;
}

// On success the CRT descriptor owns the handle, so h lets go of it; on failure h still owns it
// and closes it on return.
int toFd(Handle h, int crtFlags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crtFlags);
  if (fd < 0) return fail(ERROR_TOO_MANY_OPEN_FILES);
  h.release();
  return fd;
}

}  // namespace

int OpenDir(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder with CreateFileW.
  Handle h(CreateFileW(win::Widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(GetLastError());
  return toFd(std::move(h), _O_RDONLY);
}

int OpenAt(int dirfd, const std::string& rel, int flags) {
  bool read = flags & kRead, write = flags & kWrite, append = flags & kAppend;
  ACCESS_MASK access = 0;
  if (read || !write) access |= GENERIC_READ;
  // Append access without FILE_WRITE_DATA makes the system place each write at the end of the
  // file, whatever the offset.
  if (write) access |= append ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES) : GENERIC_WRITE;
  // Maps the POSIX flag pairs: create with excl fails if the file exists, create with trunc
  // empties or creates it, create alone opens or creates it, and trunc alone empties a file that
  // must exist. kExcl without kCreate has no effect.
  ULONG disposition = FILE_OPEN;
  if ((flags & kCreate) && (flags & kExcl)) {
    disposition = FILE_CREATE;
  } else if (flags & kCreate) {
    disposition = (flags & kTrunc) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  } else if (flags & kTrunc) {
    disposition = FILE_OVERWRITE;
  }
  ULONG options = (flags & kDirectory) ? FILE_DIRECTORY_FILE : 0;
  Handle h;
  if (DWORD rc = openBeneath(dirfd, rel, access, disposition, options, h)) return fail(rc);
  int crt = write ? (read ? _O_RDWR : _O_WRONLY) : _O_RDONLY;
  return toFd(std::move(h), crt | (append ? _O_APPEND : 0));
}

int Close(int fd) { return _close(fd); }
int Dup(int fd) { return _dup(fd); }

int64_t Read(int fd, void* buf, size_t n) {
  DWORD got = 0;
  // One call moves at most 1 GiB, as ReadFile takes a 32-bit count; a larger request comes back
  // short.
  if (!ReadFile(osHandle(fd), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    // The end of a file or a closed pipe is a read of 0 bytes in POSIX, not an error.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(GetLastError());
  }
  return got;
}

int64_t Write(int fd, const void* buf, size_t n) {
  DWORD put = 0;
  if (!WriteFile(osHandle(fd), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, nullptr)) {
    return fail(GetLastError());
  }
  return put;
}

// The positioned forms leave the file offset where it was, as pread and pwrite do.
int64_t PRead(int fd, void* buf, size_t n, uint64_t offset) {
  HANDLE h = osHandle(fd);
  LARGE_INTEGER zero{}, pos{};
  // ReadFile with an OVERLAPPED offset on a synchronous handle still moves the file pointer, so
  // its place is saved here and put back below.
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return fail(GetLastError());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  BOOL ok = ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &ov);
  // Read before the pointer is restored, since that call may change the last error.
  DWORD e = GetLastError();
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!ok) return e == ERROR_HANDLE_EOF ? 0 : fail(e);
  return got;
}

int64_t PWrite(int fd, const void* buf, size_t n, uint64_t offset) {
  HANDLE h = osHandle(fd);
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return fail(GetLastError());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  BOOL ok = WriteFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, &ov);
  DWORD e = GetLastError();
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!ok) return fail(e);
  return put;
}

int64_t Seek(int fd, int64_t offset, int whence) {
  LARGE_INTEGER to, now;
  to.QuadPart = offset;
  DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(osHandle(fd), to, &now, method)) return fail(GetLastError());
  return now.QuadPart;
}

int FStat(int fd, Stat& out) { return statHandle(osHandle(fd), out); }

int StatAt(int dirfd, const std::string& rel, Stat& out) {
  Handle h;
  if (DWORD rc = openBeneath(dirfd, rel, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h)) return fail(rc);
  return statHandle(h.get(), out);
}

int Truncate(int fd, uint64_t size) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(osHandle(fd), FileEndOfFileInfo, &eof, sizeof eof)) return fail(GetLastError());
  return 0;
}

int SetTimes(int fd, const Times& t) {
  // Setting times needs its own access, which a handle opened for reading lacks.
  Handle h(ReOpenFile(osHandle(fd), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_BACKUP_SEMANTICS));
  return setTimes(h.valid() ? h.get() : osHandle(fd), t);
}

int SetTimesAt(int dirfd, const std::string& rel, const Times& t) {
  Handle h;
  if (DWORD rc = openBeneath(dirfd, rel, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, h)) return fail(rc);
  return setTimes(h.get(), t);
}

int ReadDir(int dirfd, std::vector<DirEntry>& out) {
  HANDLE h = osHandle(dirfd);
  std::vector<unsigned char> buf(64 * 1024);
  // The restart class makes the first call begin at the first entry, so one descriptor can be
  // listed again; later calls carry on.
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_FILES) return 0;
      return fail(e);
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      // One call fills the buffer with several records chained by NextEntryOffset, 0 marking the
      // last. FileNameLength is in bytes and the name has no terminator.
      auto* info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
      DirEntry d;
      d.name = win::Narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      d.ino = static_cast<uint64_t>(info->FileId.QuadPart);
      d.type = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Type::Symlink
               : (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Type::Directory
                                                                   : Type::Regular;
      out.push_back(std::move(d));
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
}

int MkdirAt(int dirfd, const std::string& rel) {
  Handle h;
  // FILE_CREATE fails if the name exists, as mkdir does; the handle is only a by-product and
  // closes on return.
  if (DWORD rc = openBeneath(dirfd, rel, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, h)) return fail(rc);
  return 0;
}

int UnlinkAt(int dirfd, const std::string& rel, bool dir) {
  Handle h;
  // The option makes the open fail when the kind is wrong, so dir chooses between rmdir and
  // unlink.
  DWORD rc = openBeneath(dirfd, rel, DELETE, FILE_OPEN, dir ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, h);
  if (rc) return fail(rc);
  FILE_DISPOSITION_INFO del{TRUE};
  // This only marks the file; it goes away when the last handle closes, h among them. A folder
  // with entries is refused here.
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del)) return fail(GetLastError());
  return 0;
}

int RenameAt(int fromfd, const std::string& from, int tofd, const std::string& to) {
  Handle src;
  if (DWORD rc = openBeneath(fromfd, from, DELETE, FILE_OPEN, 0, src)) return fail(rc);
  auto parts = split(to);
  // The new name goes straight into the rename request and never through win::OpenBeneath, so it
  // is checked here.
  if ((!to.empty() && to.front() == '/') || parts.empty() || !win::IsPlainName(parts.back())) return fail(ERROR_INVALID_NAME);
  Handle parent;
  if (DWORD rc = walk(tofd, parts, parts.size() - 1, parent)) return fail(rc);
  // The new name is given relative to the target folder's handle, never as a path. This is
  // the kernel call itself: SetFileInformationByHandle may turn a relative name into a path
  // below the current folder first (Wine does), which would ignore the folder handle.
  const std::wstring& name = parts.back();
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  // Replaces an existing target, as POSIX rename does.
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = parent.get();
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(src.get(), &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
  if (st < 0) return fail(RtlNtStatusToDosError(st));
  return 0;
}

// Links are not offered on Windows: making them needs a privilege, and reparse points are
// refused everywhere beneath a mount anyway.
int LinkAt(int, const std::string&, int, const std::string&) {
  errno = ENOTSUP;
  return -1;
}

int SymlinkAt(const std::string&, int, const std::string&) {
  errno = ENOTSUP;
  return -1;
}

int ReadlinkAt(int dirfd, const std::string& rel, std::string&) {
  Stat st;
  // A missing name reports its own error; only an existing one gets EINVAL.
  if (StatAt(dirfd, rel, st) != 0) return -1;
  errno = EINVAL;  // nothing reachable is a link
  return -1;
}

int SetAppend(int, bool) {
  errno = ENOTSUP;  // the access a handle was opened with cannot change
  return -1;
}

}  // namespace zarn::platform::wasm::wasi::hostfs
