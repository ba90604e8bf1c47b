// Helpers for the Windows side of the platform pieces: UTF-8 <-> UTF-16, Win32 error codes as
// errno values and text, and owner-only access for private files and folders.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace zarn::platform::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// ErrnoOf maps a Win32 error code to the errno value callers test kinds with.
int ErrnoOf(DWORD code);
// Message is the system's text for a Win32 error code, without the trailing newline.
std::string Message(DWORD code);

// A HANDLE closed on scope exit.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// OwnerOnly is a security descriptor whose DACL grants full control to the current user and
// nobody else, and is not inherited from the parent; for files POSIX would create 0600/0700.
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the descriptor could not be built (then creation must fail, not fall back).
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }
  PACL dacl() const { return dacl_; }

 private:
  bool ok_ = false;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PACL dacl_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// QuoteArg quotes one argument so CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring QuoteArg(const std::wstring& arg);

// IsPlainName: name can be one component of a path beneath a folder we confine: not empty,
// "." or "..", no separator, drive or stream colon, wildcard or control character, no
// trailing dot or space, and no device name (CON, NUL, COM1, aux.txt, ...).
bool IsPlainName(std::wstring_view name);

// OpenBeneath opens the single component name relative to the open folder dir, never through
// a reparse point (symbolic link, junction): one met there is refused with
// ERROR_CANT_RESOLVE_FILENAME. disposition and options are NtCreateFile's (FILE_OPEN,
// FILE_CREATE, FILE_DIRECTORY_FILE, ...). Returns a Win32 error code, ERROR_SUCCESS on success.
DWORD OpenBeneath(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  Handle& out, SECURITY_ATTRIBUTES* security = nullptr);

// SetOwnerOnly puts the owner-only DACL on an open handle (WRITE_DAC access).
Status SetOwnerOnly(HANDLE h);

// DaclAllowsOnlyOwner reads the DACL of path back: true when it is protected from inheritance
// and every allowing entry names the current user.
Result<bool> DaclAllowsOnlyOwner(const std::string& path);

// ErrNotSupported: the file system refuses the operation as such (Wine plants no junctions).
extern const Error ErrNotSupported;

// KeepsAccessLists reports whether a file created in dir with an access list of its own reads
// it back; Wine's file systems do not (then owner-only files cannot be checked there).
Result<bool> KeepsAccessLists(const std::string& dir);

// MakeJunction makes link a junction (a folder reparse point, as `mklink /J` makes) to the
// absolute folder target; tests plant them to check that confinement refuses them. A file
// system that has no reparse points fails with ErrNotSupported.
Status MakeJunction(const std::string& link, const std::string& target);

}  // namespace zarn::platform::win
