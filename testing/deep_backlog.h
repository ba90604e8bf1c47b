// The HTTP library listens with a backlog of 5: a client opening its parallel transfers at once
// overflows that, the kernel drops the extra attempts, and the client repeats them only a second
// later. DeepBacklog keeps the listening socket so that, once bound, it listens again with a
// deep backlog. Used by both local servers.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <memory>

namespace zarn::testing {

class DeepBacklog {
 public:
  explicit DeepBacklog(httplib::Server& http) : listener_(std::make_shared<int>(-1)) {
    http.set_socket_options([l = listener_](socket_t sock) {
      httplib::default_socket_options(sock);
      if (*l < 0) *l = sock;
    });
  }

  // Deepen listens again on the bound socket; false when there is none or that fails.
  bool Deepen() const { return *listener_ >= 0 && ::listen(*listener_, SOMAXCONN) == 0; }

 private:
  std::shared_ptr<int> listener_;
};

}  // namespace zarn::testing
