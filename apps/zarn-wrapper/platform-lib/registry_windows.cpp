// The installation's folder, from the registry value the installer writes.
#include <windows.h>

#include "apps/zarn-wrapper/platform-lib/install.h"

namespace zarn::wrapper::platformlib {

namespace {

// The first call measures and the second converts. Passing the length explicitly leaves the
// terminator out of n, so the result needs no trimming. Empty input returns early because the API
// rejects a length of zero.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Windows allocates the buffer, which must be released with LocalFree. If no message is found,
// text stays null and the result is empty. Trailing punctuation and line ends go: "Access is
// denied.\r\n" becomes "Access is denied".
std::string systemMessage(LSTATUS rc) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(rc), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = text ? text : L"";
  LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
  return utf8(w);
}

}  // namespace

Result<std::string> ReadInstallDir() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zarn\\Zarn Workstation", 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return Failf("{}", systemMessage(rc));
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key, L"InstallDir", nullptr, &type, nullptr, &size);
  // Registry strings may be stored without a terminator, so one extra zero character is reserved:
  // 8 bytes give 4 + 1 characters.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(key, L"InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  }
  RegCloseKey(key);
  // Checked after the key is closed, so failures of either query release it.
  if (rc != ERROR_SUCCESS) return Failf("{}", systemMessage(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Failf("InstallDir is not a string value");
  value.resize(wcsnlen(value.c_str(), value.size()));
  // An expandable value names its folder through variables such as %ProgramFiles%.
  if (type == REG_EXPAND_SZ) {
    // This count includes the terminator, which the later resize removes.
    DWORD n = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    std::wstring expanded(n, L'\0');
    if (n == 0 || ExpandEnvironmentStringsW(value.c_str(), expanded.data(), n) == 0)
      return Failf("{}", systemMessage(static_cast<LSTATUS>(GetLastError())));
    expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
    value = std::move(expanded);
  }
  return utf8(value);
}

}  // namespace zarn::wrapper::platformlib
