/*
 * Supplies the same services through the Windows API, converting its wide strings to narrow ones.
 */
#include <windows.h>

#include "cli/policyfile/rubyeval/os.h"
#include "platform/fsutil/fsutil.h"
#include "platform/term/term.h"
#include "platform/win/win.h"

namespace zarn::cli::policyfile::rubyeval::os {

// The folder is the caller's own (owner-only), like mkdtemp's 0700.
Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix) {
  return platform::fsutil::MkdirTemp(parent, prefix);
}

std::string TempRoot() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string p = n ? platform::win::Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp\\");
  // Drops one trailing separator, so "C:\Temp\" becomes "C:\Temp". The length test keeps "C:\"
  // whole, because "C:" alone means the drive's current folder.
  if (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings closed by an empty one. For "A=1" the step is 4
  // characters, past its terminator.
  for (wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, not variables.
    if (*e != L'=') out.push_back(platform::win::Narrow(e));
  }
  if (block) FreeEnvironmentStringsW(block);
  return out;
}

bool StderrIsTerminal() { return platform::term::IsTerminal(2); }

}  // namespace zarn::cli::policyfile::rubyeval::os
