/*
 * Tests dialling against real loopback sockets, with a Listener that holds its port for the length
 * of a scope. The sock_t alias and closeSock cover the platform difference, so the same test
 * bodies run on Windows and POSIX.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/net/dial.h"

namespace zarn::platform::net {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
void closeSock(sock_t s) { ::closesocket(s); }
#else
using sock_t = int;
void closeSock(sock_t s) { ::close(s); }
#endif

// A loopback listener on a free port.
struct Listener {
  sock_t s;
  int port = 0;
  Listener() {
#ifdef _WIN32
    // Winsock must be started here because the listener opens its socket before DialTCP is called.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks bind for a free one; getsockname then reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closeSock(s); }
};

TEST(DialTCP, ConnectsAndADuplicateCarriesTheSameConnection) {
  Listener l;
  auto c = DialTCP("127.0.0.1", l.port, std::chrono::seconds(10));
  ASSERT_TRUE(c) << c.error().message();
  // The system completes the handshake from the listen queue, so DialTCP can return before accept
  // is called on this same thread.
  sock_t peer = ::accept(l.s, nullptr, nullptr);
  auto dup = c->Duplicate();
  ASSERT_TRUE(dup) << dup.error().message();
  ASSERT_NE(*dup, c->Handle());
  { Socket first = std::move(*c); }  // closing the first handle keeps the connection
  Socket second(*dup);
  ASSERT_EQ(::send(static_cast<sock_t>(second.Handle()), "ping", 4, 0), 4);
  char buf[8] = {};
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  closeSock(peer);
}

TEST(DialTCP, FailuresSayWhichAndWhere) {
  int closed = 0;
  {
    // Leaving this scope closes the listener, which yields a port number with nothing listening on
    // it.
    Listener l;
    closed = l.port;
  }
  auto refused = DialTCP("127.0.0.1", closed, std::chrono::seconds(10));
  ASSERT_FALSE(refused);
  std::string where = "dial tcp 127.0.0.1:" + std::to_string(closed) + ": ";
  // Just the prefix is compared, since the system's error text differs between platforms.
  EXPECT_EQ(refused.error().message().rfind(where + "connect: ", 0), 0u) << refused.error().message();

  // The .invalid domain is reserved and does not resolve, so the failure comes from the lookup.
  auto bad = DialTCP("no-such-host.invalid", 22, std::chrono::seconds(10));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("dial tcp no-such-host.invalid:22: lookup no-such-host.invalid: ", 0), 0u)
      << bad.error().message();
}

TEST(LocalSocketAccepts, NothingListeningIsFalse) {
  // The empty path and the 200-character one, too long for sun_path, are refused before a socket
  // is opened; the missing path fails at connect.
  EXPECT_FALSE(LocalSocketAccepts(""));
  EXPECT_FALSE(LocalSocketAccepts("no-such-dir/agent.sock"));
  EXPECT_FALSE(LocalSocketAccepts(std::string(200, 'x')));
}

}  // namespace
}  // namespace zarn::platform::net
