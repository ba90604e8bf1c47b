#include "platform/net/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace zarn::platform::net {

Status LookupHost(const std::string& host) {
#ifdef _WIN32
  // The resolver needs the socket library started; the count it keeps makes a repeat harmless.
  WSADATA data;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return Failf("lookup {}: winsock error {}", host, rc);
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  freeaddrinfo(res);
  return {};
}

}  // namespace zarn::platform::net
