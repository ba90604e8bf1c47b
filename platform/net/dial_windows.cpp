// The Windows side of dial.h: winsock sockets, a non-blocking connect polled so the caller can
// cancel it, and local sockets (AF_UNIX) for agents that listen on one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net/dial.h"
#include "platform/win/win.h"

namespace zarn::platform::net {

namespace {

// Starts winsock once per process. Concurrent first callers wait for that one attempt, and its
// result is kept, so a failure is reported to later callers without a retry.
bool startup() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// A negative handle marks an empty or moved-from Socket, for which there is nothing to close.
void closeSocket(int64_t h) {
  if (h >= 0) ::closesocket(static_cast<SOCKET>(h));
}

std::string wsaText(int code) { return win::Message(static_cast<DWORD>(code)); }

// connectOne waits for one non-blocking connect; 0 on success, else a winsock error code
// (WSAECANCELLED and WSAETIMEDOUT for the caller's limits).
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& cancelled, SOCKET& out) {
  // Child processes do not inherit the handle; an inherited one would keep the connection open
  // after this process closed its own.
  SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  // WSAEWOULDBLOCK is the normal reply of a non-blocking connect that is still under way; other
  // codes are immediate failures.
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    // Read before closesocket, which may replace the last error.
    int e = WSAGetLastError();
    ::closesocket(s);
    return e;
  }
  for (;;) {
    // Asked before the deadline is checked, so a cancelled dial reports cancellation even when its
    // time has also run out.
    if (cancelled && cancelled()) {
      ::closesocket(s);
      return WSAECANCELLED;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::closesocket(s);
      return WSAETIMEDOUT;
    }
    // A refused connect shows up as an exception on the socket, not as writable.
    fd_set w, x;
    // Select overwrites both sets with its result, so they must be filled again on each pass.
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(s, &w);
    FD_SET(s, &x);
    // At most 50 ms per wait keeps cancellation prompt. With 3 s left, ms is 50 and tv becomes 0
    // seconds and 50000 microseconds.
    int64_t ms = std::min<int64_t>(left.count(), 50);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument. A result of 0 means this slice ran out, and the loop
    // goes round again.
    int n = ::select(0, nullptr, &w, &x, &tv);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      ::closesocket(s);
      return e;
    }
    if (n > 0) break;
  }
  int err = 0;
  int len = sizeof err;
  // Either set may have ended the wait, so SO_ERROR decides: 0 means connected, anything else is
  // the reason for the failure.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
  if (err != 0) {
    ::closesocket(s);
    return err;
  }
  // Back to blocking mode, which is what users of the Socket get.
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  out = s;
  return 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // A self-move must not reach closeSocket, or the value would keep a handle that is already
  // closed.
  if (this != &o) {
    closeSocket(handle_);
    handle_ = o.Release();
  }
  return *this;
}

Socket::~Socket() { closeSocket(handle_); }

Result<int64_t> Socket::Duplicate() const {
  WSAPROTOCOL_INFOW info{};
  // Duplication takes two steps: this call describes the socket for a given process, here the
  // current one, and WSASocketW below opens a second handle from that description. The connection
  // lasts until both handles are closed.
  if (WSADuplicateSocketW(static_cast<SOCKET>(handle_), GetCurrentProcessId(), &info) != 0) {
    return Failf("dup socket: {}", wsaText(WSAGetLastError()));
  }
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failf("dup socket: {}", wsaText(WSAGetLastError()));
  return static_cast<int64_t>(s);
}

Result<Socket> DialTCP(const std::string& host, int port, std::chrono::nanoseconds timeout,
                       const std::function<bool()>& cancelled) {
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // This has to come before getaddrinfo, which fails while winsock is not started.
  if (!startup()) return Failf("dial tcp {}: winsock could not start", where);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Failf("dial tcp {}: lookup {}: {}", where, host, wsaText(rc));
  // Set once for the whole list, so a slow first address leaves less time for the next.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // Stands only if the list is empty; otherwise each attempt replaces it.
  int last = WSAECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    last = connectOne(ai, deadline, cancelled, s);
    if (last == 0) {
      ::freeaddrinfo(res);
      return Socket(static_cast<int64_t>(s));
    }
    // Cancellation and timeout apply to the dial as a whole and end it; a refusal, for example,
    // lets the next address try.
    if (last == WSAECANCELLED || last == WSAETIMEDOUT) break;
  }
  ::freeaddrinfo(res);
  if (last == WSAECANCELLED) return Failf("dial tcp {}: operation was canceled", where);
  if (last == WSAETIMEDOUT) return Failf("dial tcp {}: i/o timeout", where);
  return Failf("dial tcp {}: connect: {}", where, wsaText(last));
}

bool LocalSocketAccepts(const std::string& path) {
  sockaddr_un addr{};
  // The path is checked first, so an unusable one is turned down without starting winsock. Its
  // length must stay below the size of sun_path to keep a closing zero byte.
  if (path.empty() || path.size() >= sizeof addr.sun_path || !startup()) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  SOCKET s = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  // A completed connect is the whole test: nothing is sent, and the socket is closed straight
  // after.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

}  // namespace zarn::platform::net
