#include "platform/io/io.h"

#include <cerrno>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include "platform/win/win.h"
#else
#include <unistd.h>
#endif

namespace zarn::platform::io {

Status FdWriter::Write(std::string_view s) {
  while (!s.empty()) {
#ifdef _WIN32
    auto n = ::_write(fd_, s.data(), static_cast<unsigned>(s.size()));
#else
    auto n = ::write(fd_, s.data(), s.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> FdReader::Read(size_t n) {
  std::string buf(n, '\0');
  for (;;) {
#ifdef _WIN32
    auto got = ::_read(fd_, buf.data(), static_cast<unsigned>(n));
#else
    auto got = ::read(fd_, buf.data(), n);
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  for (int fd = 0; fd <= 2; fd++) _setmode(fd, _O_BINARY);
  int n = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(win::Narrow(wide[i]));
    LocalFree(wide);
    return out;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}
Reader& Stdin() {
  static FdReader r(0);
  return r;
}

Result<std::optional<std::string>> ReadLine(Reader& r) {
  std::string line;
  bool any = false;
  for (;;) {
    auto b = r.Read(1);
    if (!b) return Fail(b.error());
    if (b->empty()) break;
    any = true;
    if ((*b)[0] == '\n') break;
    line += *b;
  }
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

}  // namespace zarn::platform::io
