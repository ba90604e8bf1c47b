/*
 * Passes the address to ShellExecuteW with COM set up around the call, then turns its result code
 * into success, ErrNoHandler or a message.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/browser/browser.h"
#include "platform/win/win.h"

namespace zarn::platform::browser {

const Error ErrNoHandler = errors::New("browser: nothing here opens links (no program is registered for them)");

Status Open(const std::string& url) {
  // Some handlers are COM servers; this thread is ours alone.
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring w = win::Widen(url);
  auto code = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Each successful CoInitializeEx, S_FALSE included, needs one matching CoUninitialize; a failed
  // one must have none.
  if (SUCCEEDED(co)) CoUninitialize();
  // ShellExecuteW reports success as a value above 32; lower values are error codes.
  if (code > 32) return {};
  if (code == SE_ERR_NOASSOC || code == SE_ERR_ASSOCINCOMPLETE || code == ERROR_FILE_NOT_FOUND) {
    return Fail(ErrNoHandler);
  }
  return Failf("browser: ShellExecuteW: {}", win::Message(static_cast<DWORD>(code)));
}

}  // namespace zarn::platform::browser
