// The mail layer in this process, over a layer that makes the real libc calls: which
// connects it relays, and what a program sees when the server cannot be reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Kvlsp/mail/CAvCheckLayer.h"
#include "Kvlsp/mail/CPop3Relay.h"
#include "ProductPaths.h"
#include "platform/RegistryKey.h"
#include "platform/WinsockErrors.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The layer below: libc.
class LibcLayer : public CWSP {
 public:
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* lpErrno) override {
    if (::connect(static_cast<int>(s), name, static_cast<socklen_t>(namelen)) == 0) return 0;
    *lpErrno = kv::WinsockErrorFromErrno(errno);
    return SOCKET_ERROR;
  }
  int CloseSocket(SOCKET s, int*) override { return ::close(static_cast<int>(s)); }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

TEST(AvCheckLayer, RelaysOnlyWatchedStreamsWhileScanning) {
  kvtest::KvRootScope root;
  // A listening server on the port the rule watches as the pass-through port.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = Loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server, 64), 0);
  socklen_t len = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);
  const uint16_t watched = ntohs(at.sin_port);
  const uint16_t other = static_cast<uint16_t>(kvtest::FreeTcpPort());
  const int otherServer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in o = Loopback(other);
  ASSERT_EQ(::bind(otherServer, reinterpret_cast<sockaddr*>(&o), sizeof o), 0);
  ASSERT_EQ(::listen(otherServer, 64), 0);
  ::setenv("KV_PASSTHROUGH_PORT", std::to_string(watched).c_str(), 1);

  LibcLayer below;
  CAvCheckLayer layer;
  layer.SetNext(&below);
  auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
  auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
  ASSERT_TRUE(user && av);
  ASSERT_FALSE(av->SetDword("POP3", 1));

  struct Case {
    bool scanning;
    int type;
    bool watchedPort;
    bool relayed;
  };
  const Case cases[] = {{true, SOCK_STREAM, true, true},    {false, SOCK_STREAM, true, false},
                        {true, SOCK_DGRAM, true, false},    {true, SOCK_STREAM, false, false},
                        {false, SOCK_DGRAM, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scanning ? "on" : "off") + (c.type == SOCK_STREAM ? " stream" : " datagram") +
                 (c.watchedPort ? " watched" : " other port"));
    ASSERT_FALSE(user->SetString("State", c.scanning ? "Enabled" : "Disabled"));
    const int s = ::socket(AF_INET, c.type, 0);
    const uint16_t port = c.watchedPort ? watched : other;
    const sockaddr_in to = Loopback(port);
    int err = 0;
    ASSERT_EQ(layer.Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr,
                            &err),
              0)
        << err;
    // A relayed socket is connected to the relay's listener, not to the server.
    EXPECT_EQ(PeerPort(s) != port, c.relayed);
    ::close(s);
  }

  // A server that refuses: the program's connect fails with that error.
  ASSERT_FALSE(user->SetString("State", "Enabled"));
  ::close(server);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = Loopback(watched);
  int err = 0;
  EXPECT_EQ(layer.Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &err),
            SOCKET_ERROR);
  EXPECT_EQ(err, 10061);
  ::close(s);
  ::close(otherServer);
  EXPECT_TRUE(kvtest::WaitUntil([] { return CPop3Relay::Running() == 0; }, 5s));
  ::unsetenv("KV_PASSTHROUGH_PORT");
}

}  // namespace
