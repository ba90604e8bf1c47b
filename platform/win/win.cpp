/*
 * Wraps Windows calls for text conversion, error codes, owner-only access lists, command-line
 * quoting, confined opens and junctions. Paths arrive as UTF-8 and are widened for the W
 * functions, while OpenBeneath takes a wide name directly. Failures either become text through
 * Message or, from OpenBeneath, return as a Windows code that ErrnoOf can translate. The current
 * user's SID is the common ground of OwnerOnly, which builds an access list, and
 * DaclAllowsOnlyOwner, which checks one. The functions keep no changing state between calls.
 */
#include "platform/win/win.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zarn::platform::win {

// Asks for the length first, then converts into a buffer of that size. Passing the byte count
// instead of -1 means that no terminator is counted or written: "é" is 2 bytes in and 1 wide
// character out. With flags 0, invalid UTF-8 is replaced, not reported. Empty input returns early
// because the API treats a length of 0 as an error.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same two passes. The last two arguments must be null for CP_UTF8.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Many codes fold into one errno, so the result suits a caller's decision and not a precise
// report; Message keeps the detail. Two cases match OpenBeneath's own refusals: a name that is not
// plain becomes EINVAL, and a link becomes ELOOP. Codes not listed become EIO.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

std::string Message(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, hence the cast of its address and the LocalFree below.
  // IGNORE_INSERTS is needed because some system messages contain %1 placeholders and no arguments
  // are supplied.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  // System messages end in a full stop and a line break, which would disturb the middle of a
  // longer error: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

namespace {

// The current user's SID, copied out of the process token.
std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle closer(token);
  DWORD size = 0;
  // Expected to fail: with no buffer the call just reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // The SID found above points into buf, which dies with this function, so its bytes are copied
  // out. An empty vector is the failure signal for callers.
  std::vector<unsigned char> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
  return out;
}

}  // namespace

// Builds a descriptor with one entry that gives the current user full access. Any step that fails
// returns early and leaves ok_ unset, so the object must be checked before use. The descriptor
// holds a pointer to dacl_ and not a copy, which is why both allocations are kept until the
// destructor.
OwnerOnly::OwnerOnly() {
  auto sid = currentUserSid();
  if (sid.empty()) return;
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid.size());
  dacl_ = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
  sd_ = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!dacl_ || !sd_) return;
  if (!InitializeAcl(dacl_, aclSize, ACL_REVISION)) return;
  // Folders pass the same single entry on to what is created inside them.
  if (!AddAccessAllowedAceEx(dacl_, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                             sid.data())) {
    return;
  }
  if (!InitializeSecurityDescriptor(sd_, SECURITY_DESCRIPTOR_REVISION)) return;
  if (!SetSecurityDescriptorDacl(sd_, TRUE, dacl_, FALSE)) return;
  // Protection keeps inheritable entries of the parent folder from being added to the single entry
  // here.
  if (!SetSecurityDescriptorControl(sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return;
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
  ok_ = true;
}

OwnerOnly::~OwnerOnly() {
  if (dacl_) LocalFree(dacl_);
  if (sd_) LocalFree(sd_);
}

// Replaces the list on an object that already exists; the handle must have been opened with
// WRITE_DAC. The PROTECTED flag also drops entries inherited so far, which replacing the explicit
// ones would leave in place.
Status SetOwnerOnly(HANDLE h) {
  OwnerOnly o;
  if (!o.attributes()) return Failf("set owner-only access: {}", Message(GetLastError()));
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, o.dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return Failf("set owner-only access: {}", Message(rc));
  return {};
}

// The owner here is the user running the process, not the owner recorded on the file. The answer
// is true when the list is protected and its allow entries all name that user; a list without
// entries passes too, as it grants nothing. A failure to read the list is an error and not false.
Result<bool> DaclAllowsOnlyOwner(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = Widen(path);
  DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Failf("read the access list of {}: {}", path, Message(rc));
  // dacl points into this block, so the block must stay allocated until the loop over the entries
  // is done.
  std::unique_ptr<void, decltype(&LocalFree)> free(sd, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return Failf("read the access list of {}", path);
  // A null DACL lets everyone in; an unprotected one takes in the parent's entries.
  if (!dacl || !(control & SE_DACL_PROTECTED)) return false;
  auto sid = currentUserSid();
  if (sid.empty()) return Failf("read the current user");
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return Failf("read the access list of {}", path);
    auto* header = static_cast<ACE_HEADER*>(ace);
    // A deny entry can only take access away, so whom it names does not matter. Entry types other
    // than plain allow and deny give false, because their layout is not examined.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid.data())) return false;
  }
  return true;
}

// QuoteArg quotes one argument so CommandLineToArgvW and the C runtime read it back unchanged:
// backslashes double only before a quote or the closing quote.
std::wstring QuoteArg(const std::wstring& arg) {
  // An argument without blanks or quotes passes unchanged, even with backslashes in it. An empty
  // one must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') {
      // Doubles the pending backslashes and adds one to escape the quote: a\"b, with one
      // backslash, is written with three before the quote. Before other characters the backslashes
      // are literal and stay as they are.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes double: a folder name ending in one
  // backslash ends in two, and the quote still closes the argument.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Accepts a single path component that Windows will take literally. Separators and ':' are
// refused, which excludes paths, drive letters and alternate streams; trailing dots and spaces are
// refused because Windows strips them and would reach another name.
bool IsPlainName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c < 32 || c == L'/' || c == L'\\' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|') {
      return false;
    }
  }
  if (name.back() == L'.' || name.back() == L' ') return false;
  // Device names are reserved with any extension, and with trailing spaces before it.
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  // Device names match in any case, and the whole stem has to match: "nul.txt" gives NUL and is
  // refused, while "console" passes. COM and LPT need exactly one digit after them, so "com10"
  // passes.
  for (auto& c : stem) c = static_cast<wchar_t>(towupper(c));
  static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (auto* d : devices) {
    if (stem == d) return false;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0)) {
    wchar_t n = stem[3];
    // the superscript digits count as well
    if ((n >= L'0' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3) return false;
  }
  return true;
}

// Opens or creates one component directly under dir. A longer path takes one call per component,
// each relative to the handle from the previous one, so that a link is noticed at every level.
// Returns a Windows error code, and out is assigned only on success.
DWORD OpenBeneath(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  Handle& out, SECURITY_ATTRIBUTES* security) {
  if (!IsPlainName(name)) return ERROR_INVALID_NAME;
  UNICODE_STRING uname;
  uname.Buffer = const_cast<wchar_t*>(name.data());
  // Lengths in a UNICODE_STRING are bytes, not characters. The name needs no terminator, so a
  // slice of a longer path will do.
  uname.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, dir,
                             security ? security->lpSecurityDescriptor : nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // FILE_OPEN_REPARSE_POINT opens a link itself; the attribute check below then refuses it.
  NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attrs, &io, nullptr,
                             FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                             options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) return RtlNtStatusToDosError(st);
  Handle opened(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // Asks the open handle and not the name, so the answer is about the very object that was opened,
  // even if the name is replaced meanwhile.
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_RESOLVE_FILENAME;
  out = std::move(opened);
  return ERROR_SUCCESS;
}

const Error ErrNotSupported = platform::errors::New("the file system does not support it");

// Finds out by experiment: creates a file with a known list, reads the list back and compares.
// False means that the list did not come back as written; failing to create the file or read its
// list is an error.
Result<bool> KeepsAccessLists(const std::string& dir) {
  // Not the owner-only descriptor under test: one entry for the owner-rights SID, protected.
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &made, nullptr)) {
    return Failf("build a probe access list: {}", Message(GetLastError()));
  }
  std::unique_ptr<void, decltype(&LocalFree)> freeMade(made, &LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, made, FALSE};
  std::string path = dir + "\\.acl-probe-" + std::to_string(GetCurrentProcessId());
  std::wstring wpath = Widen(path);
  // CREATE_NEW ensures that the descriptor is applied, since it is ignored when an existing file
  // is opened. DELETE_ON_CLOSE removes the probe with its last handle, on early returns as well.
  Handle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h.valid()) return Failf("create {}: {}", path, Message(GetLastError()));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Failf("read the access list of {}: {}", path, Message(rc));
  std::unique_ptr<void, decltype(&LocalFree)> freeRead(sd, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // These must hold before entry 0 is examined: a list is present, it is still protected, and
  // nothing was added to its one entry.
  if (!dacl || !GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED) ||
      dacl->AceCount != 1) {
    return false;
  }
  void* ace = nullptr;
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID ownerRights = nullptr;
  if (!GetAce(dacl, 0, &ace) || !AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0,
                                                          0, 0, 0, &ownerRights)) {
    return false;
  }
  bool same = static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
              EqualSid(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), ownerRights);
  FreeSid(ownerRights);
  return same;
}

Status MakeJunction(const std::string& link, const std::string& target) {
  std::wstring wlink = Widen(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return Failf("mkdir {}: {}", link, Message(GetLastError()));
  // BACKUP_SEMANTICS is required to get a handle to a directory, and OPEN_REPARSE_POINT makes the
  // handle refer to the directory itself.
  Handle h(CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Failf("open {}: {}", link, Message(GetLastError()));
  // The mount-point layout: tag, data length, then the substitute and print names.
  std::wstring sub = L"\\??\\" + Widen(target);
  for (auto& c : sub) {
    if (c == L'/') c = L'\\';
  }
  size_t subBytes = sub.size() * sizeof(wchar_t);
  // 16 bytes of header, the name, and a zero terminator each for the name and the empty print
  // name. For C:\x the substitute name has 8 characters or 16 bytes, so the buffer is 36 bytes,
  // the data length 28 and the print name offset 18.
  std::vector<unsigned char> buf(16 + subBytes + 2 * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<unsigned char>(v & 0xff);
    buf[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The data length excludes the first 8 bytes: the tag, this length and a reserved field, which
  // stays zero.
  put16(4, buf.size() - 8);
  put16(8, 0);                              // substitute name offset
  put16(10, subBytes);                      // substitute name length
  put16(12, subBytes + sizeof(wchar_t));    // print name offset
  put16(14, 0);                             // print name length
  std::memcpy(buf.data() + 16, sub.c_str(), subBytes);
  DWORD out = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &out,
                       nullptr)) {
    DWORD e = GetLastError();
    // These two codes mean that the file system has no such operation, so the failure carries
    // ErrNotSupported; other codes keep the system's text.
    if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return Failf("make {} a junction: {}", link, ErrNotSupported);
    return Failf("make {} a junction: {}", link, Message(e));
  }
  return {};
}

}  // namespace zarn::platform::win
