// The Windows form of the confined root: each component is opened relative to the folder
// handle before it, never through a reparse point (symbolic link or junction), and names
// Windows would read as something else (drive letters, `\`, streams, devices) are refused.
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/confined/confined.h"
#include "platform/fsutil/fsutil.h"
#include "platform/win/win.h"

namespace zarn::platform::confined {

const Error ErrEscapes = platform::errors::New("path escapes from parent");

namespace {

using platform::fsutil::ErrnoError;
using platform::win::Handle;

// Turns a Win32 code into an errno-style error. An unresolvable name is mapped to ELOOP by hand,
// so a link in the way reads as it can on POSIX.
Error openError(const char* op, const std::string& name, DWORD code) {
  if (code == ERROR_CANT_RESOLVE_FILENAME) return ErrnoError(op, name, ELOOP);
  return ErrnoError(op, name, platform::win::ErrnoOf(code));
}

// Splits the path as the POSIX form does, folding `..` into the component before it, but also
// refuses Windows roots and separators. Each name is checked when it is pushed, so an unacceptable
// one fails the path even if a later `..` would remove it.
Result<std::vector<std::wstring>> components(std::string_view rel, const std::string& name) {
  // `\` and a drive letter or UNC prefix are separators and roots here, whatever the archive meant.
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return Fail(ErrEscapes);
  if (rel.find('\\') != std::string_view::npos) return Fail(ErrEscapes);
  // Catches "C:x" and "C:/x" alike; a colon further along is left to the per-name check below.
  if (rel.size() >= 2 && rel[1] == ':') return Fail(ErrEscapes);
  std::vector<std::wstring> out;
  size_t from = 0;
  while (from <= rel.size()) {
    size_t slash = rel.find('/', from);
    std::string_view part = rel.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part == "..") {
      if (out.empty()) return Fail(ErrEscapes);
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      std::wstring w = platform::win::Widen(part);
      if (!platform::win::IsPlainName(w)) return Fail(ErrnoError("open", name, EINVAL));
      out.push_back(std::move(w));
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

class WindowsFile final : public RootFile {
 public:
  WindowsFile(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
      // GiB takes writes of 1, 1 and 0.5 when each is accepted whole.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_.get(), data.data(), chunk, &n, nullptr)) return Fail(openError("write", name_, GetLastError()));
      data.remove_prefix(n);
    }
    return Ok();
  }
  Status Close() override {
    // Ownership leaves h_ before the handle is closed here, so the member does not close it again.
    HANDLE h = h_.release();
    if (h && !CloseHandle(h)) return Fail(openError("close", name_, GetLastError()));
    return Ok();
  }

 private:
  Handle h_;
  std::string name_;
};

class WindowsRoot final : public Root {
 public:
  WindowsRoot(Handle h, std::string name) : Root(std::move(name)), h_(std::move(h)) {}

  // perm only tells walk that it may create directories; its value is not applied to them.
  Status MkdirAll(std::string_view rel, unsigned perm) override {
    std::string name(rel);
    ZARN_TRY(parts, components(rel, name));
    ZARN_TRY(dir, walk(parts, parts.size(), perm, name));
    (void)dir;
    return Ok();
  }

  // The permission argument is ignored. Parents must already exist, since walk gets no perm and
  // therefore opens without creating.
  Result<std::unique_ptr<RootFile>> Create(std::string_view rel, unsigned) override {
    std::string name(rel);
    ZARN_TRY(parts, components(rel, name));
    if (parts.empty()) return Fail(ErrnoError("open", name, EISDIR));
    ZARN_TRY(dir, walk(parts, parts.size() - 1, std::nullopt, name));
    // FILE_OVERWRITE_IF truncates a file already there; a link planted at the name is refused.
    Handle file;
    DWORD rc = platform::win::OpenBeneath(dir.get(), parts.back(), GENERIC_WRITE, FILE_OVERWRITE_IF,
                                          FILE_NON_DIRECTORY_FILE, file);
    if (rc != ERROR_SUCCESS) return Fail(openError("open", name, rc));
    // Anything other than a disk file, such as a pipe or character device, is refused before a
    // writer is handed out.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return Fail(ErrnoError("open", name, EINVAL));
    return std::unique_ptr<RootFile>(new WindowsFile(std::move(file), name));
  }

 private:
  // Opens the first n components one below another and returns the last handle; with n of 0 that
  // is a duplicate of the root's.
  Result<Handle> walk(const std::vector<std::wstring>& parts, size_t n, std::optional<unsigned> perm,
                      const std::string& name) {
    // The walk replaces cur at each level, so it starts from a duplicate and leaves h_ open for
    // later calls.
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h_.get(), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return Fail(openError("open", name, GetLastError()));
    }
    Handle cur(dup);
    for (size_t i = 0; i < n; i++) {
      Handle next;
      // The add rights are requested because this handle becomes the parent under which the next
      // directory or file may be created. FILE_OPEN_IF opens or creates in a single call, so no
      // separate mkdir step is needed.
      DWORD rc = platform::win::OpenBeneath(cur.get(), parts[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                                                   FILE_ADD_SUBDIRECTORY,
                                            perm ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, next);
      if (rc != ERROR_SUCCESS) return Fail(openError(perm ? "mkdir" : "open", name, rc));
      cur = std::move(next);
    }
    return cur;
  }

  Handle h_;
};

}  // namespace

Result<std::unique_ptr<Root>> OpenRoot(const std::string& dir) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Leaving out
  // FILE_SHARE_DELETE keeps others from deleting or renaming the root while it is held.
  Handle h(CreateFileW(platform::win::Widen(dir).c_str(),
                       FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(openError("open", dir, GetLastError()));
  return std::unique_ptr<Root>(new WindowsRoot(std::move(h), dir));
}

}  // namespace zarn::platform::confined
