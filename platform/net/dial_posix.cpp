/*
 * Opens TCP connections, probes local sockets and manages the descriptor a Socket owns, using
 * POSIX calls. DialTCP resolves the host and hands the addresses in turn to connectOne, all under
 * one deadline and one cancel check; the first to connect becomes the returned Socket. Failures
 * come back as errno values, and DialTCP turns the last one into the error text.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/dial.h"

namespace zarn::platform::net {

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.Release();
  }
  return *this;
}

Socket::~Socket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<int64_t> Socket::Duplicate() const {
  // The copy gets close-on-exec in the same step, so no exec in another thread can slip in
  // between. The caller owns it and must close it.
  int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Failf("dup socket: {}", std::strerror(errno));
  return static_cast<int64_t>(fd);
}

namespace {

// connectOne waits for one non-blocking connect; 0 on success, else an errno value.
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& cancelled, int& out) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  // EINPROGRESS means the handshake is under way. A connect that succeeds at once takes the same
  // path, and poll then reports it writable.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e;
  }
  for (;;) {
    if (cancelled && cancelled()) {
      ::close(fd);
      return ECANCELED;
    }
    // Rounded down to whole milliseconds, so less than 1 ms left already counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return ETIMEDOUT;
    }
    pollfd p{fd, POLLOUT, 0};
    // Waits are capped at 50 ms so that cancelled is asked again soon: with 10 s left it waits 50
    // ms, with 20 ms left just 20. An interrupted poll goes round again with the time recomputed.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Poll only tells that the attempt has ended; SO_ERROR tells whether it failed.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return err;
  }
  // Callers get an ordinary blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out = fd;
  return 0;
}

}  // namespace

Result<Socket> DialTCP(const std::string& host, int port, std::chrono::nanoseconds timeout,
                       const std::function<bool()>& cancelled) {
  // An IPv6 address is bracketed to keep its colons apart from the port: ::1 and 22 give [::1]:22.
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Failf("dial tcp {}: lookup {}: {}", where, host, ::gai_strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = -1;
    last = connectOne(ai, deadline, cancelled, fd);
    if (last == 0) {
      ::freeaddrinfo(res);
      return Socket(fd);
    }
    // The addresses share one deadline, so once it has passed another try is pointless. Other
    // errors move on to the next address.
    if (last == ECANCELED || last == ETIMEDOUT) break;
  }
  ::freeaddrinfo(res);
  if (last == ECANCELED) return Failf("dial tcp {}: operation was canceled", where);
  if (last == ETIMEDOUT) return Failf("dial tcp {}: i/o timeout", where);
  return Failf("dial tcp {}: connect: {}", where, std::strerror(last));
}

bool LocalSocketAccepts(const std::string& path) {
  sockaddr_un addr{};
  // The strict limit leaves room for the closing zero byte, which comes from the zeroed addr and
  // not from memcpy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zarn::platform::net
