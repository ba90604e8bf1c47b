// Stream connections the program opens itself: TCP to a host and port, and local sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/errors/errors.h"

namespace zarn::platform::net {

// A connected socket, closed when the value goes away unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int64_t handle) : handle_(handle) {}
  Socket(Socket&& o) noexcept : handle_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int64_t Handle() const { return handle_; }
  int64_t Release() {
    int64_t h = handle_;
    handle_ = -1;
    return h;
  }
  // Duplicate gives a second handle on the same connection, for a library that closes the
  // handle it is given.
  Result<int64_t> Duplicate() const;

 private:
  int64_t handle_ = -1;
};

// DialTCP connects to host (a name or an address) and port, trying each address the
// resolver gives, within timeout; cancelled is asked every few milliseconds while waiting.
Result<Socket> DialTCP(const std::string& host, int port, std::chrono::nanoseconds timeout,
                       const std::function<bool()>& cancelled = {});

// LocalSocketAccepts reports whether a local stream socket at path takes a connection.
bool LocalSocketAccepts(const std::string& path);

}  // namespace zarn::platform::net
