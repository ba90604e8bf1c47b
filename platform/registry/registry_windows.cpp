/*
 * Reads one machine-wide string value by opening its key, asking for type and size, then fetching
 * the data. Text is UTF-16 inside and UTF-8 at the interface, and failed system calls become
 * errors with the system's message.
 */
#include <windows.h>

#include "platform/registry/registry.h"
#include "platform/win/win.h"

namespace zarn::platform::registry {

const Error ErrNotSupported = platform::errors::New("the registry is not supported on this system");

namespace {

Error systemError(LSTATUS rc) { return platform::errors::New(win::Message(static_cast<DWORD>(rc))); }

}  // namespace

Result<std::string> MachineString(std::string_view key, std::string_view value) {
  const std::wstring wkey = win::Widen(key), wvalue = win::Widen(value);
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wkey.c_str(), 0, KEY_QUERY_VALUE, &h);
  if (rc != ERROR_SUCCESS) return Fail(systemError(rc));
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(h, wvalue.c_str(), nullptr, &type, nullptr, &size);
  // size is in bytes, so 10 bytes give 5 characters plus one spare zero; stored strings may lack
  // their terminator.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(h, wvalue.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  }
  // Closing before rc is checked covers success and failure alike.
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return Fail(systemError(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Failf("{} is not a string value", value);
  // The text ends at its first null, which drops the terminator and the spare.
  text.resize(wcsnlen(text.c_str(), text.size()));
  if (type == REG_EXPAND_SZ) {
    // The count includes the terminator; 0 means failure.
    DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    std::wstring expanded(n, L'\0');
    if (n == 0 || ExpandEnvironmentStringsW(text.c_str(), expanded.data(), n) == 0) {
      return Fail(systemError(static_cast<LSTATUS>(GetLastError())));
    }
    expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
    text = std::move(expanded);
  }
  return win::Narrow(text);
}

}  // namespace zarn::platform::registry
