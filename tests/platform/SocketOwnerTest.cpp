// Whose a socket is, from the kernel's socket table: asked through sock_diag and read
// from the /proc files, for the other end of a connection and for a listener. Sockets
// of another user are made by root with that user's file-system identity on this
// thread (the kernel takes a socket's owner from it).
#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/NetSocket.h"

namespace kv::net {
namespace {

constexpr uid_t kNobody = 65534;

// A blocking TCP socket of `family` owned by `uid` (another uid only as root).
int SocketOf(uid_t uid, int family) {
  const uid_t own = ::geteuid();
  if (uid != own) ::setfsuid(uid);
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (uid != own) ::setfsuid(own);
  return s;
}

bool ConnectTo(int s, int family, uint16_t port) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopbackAddress);
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int AcceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -1;
  auto got = Accept(listener);
  return got ? got->socket : -1;
}

// A listener on 127.0.0.1 (or every address) owned by `uid`; its port through `port`.
int ListenerOf(uid_t uid, uint32_t address, uint16_t& port) {
  const int s = SocketOf(uid, AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

class SocketOwnerTest : public ::testing::TestWithParam<SocketTable> {};

TEST_P(SocketOwnerTest, TellsWhoseProgramIsAtTheOtherEnd) {
  struct Case {
    const char* name;
    uid_t uid;
    int family;
  } const cases[] = {
      {"own program", ::geteuid(), AF_INET},
      {"own program on a v4-mapped IPv6 socket", ::geteuid(), AF_INET6},
      {"another user's program", kNobody, AF_INET},
      {"another user's program on a v4-mapped IPv6 socket", kNobody, AF_INET6},
  };
  auto listener = OpenListener({kLoopbackAddress, 0});
  ASSERT_TRUE(listener.ok());
  const uint16_t port = LocalEndpoint(*listener)->port;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid() && ::geteuid() != 0) {
      std::printf("not shown without root: %s\n", c.name);
      continue;
    }
    const int client = SocketOf(c.uid, c.family);
    ASSERT_GE(client, 0);
    if (!ConnectTo(client, c.family, port)) {
      ::close(client);
      ASSERT_EQ(c.family, AF_INET6) << std::strerror(errno);
      std::printf("not shown: no IPv6 here (%s)\n", c.name);
      continue;
    }
    const int accepted = AcceptOne(*listener);
    ASSERT_GE(accepted, 0);
    auto owner = PeerOwner(accepted, GetParam());
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, c.uid);
    ::close(accepted);
    ::close(client);
  }
  (void)Close(*listener);
}

TEST_P(SocketOwnerTest, TellsWhoListens) {
  struct Case {
    const char* name;
    uid_t uid;
    uint32_t address;
  } const cases[] = {
      {"own listener on 127.0.0.1", ::geteuid(), kLoopbackAddress},
      {"own listener on every address", ::geteuid(), kAnyAddress},
      {"another user's listener on 127.0.0.1", kNobody, kLoopbackAddress},
      {"another user's listener on every address", kNobody, kAnyAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid() && ::geteuid() != 0) continue;
    uint16_t port = 0;
    const int s = ListenerOf(c.uid, c.address, port);
    ASSERT_GE(s, 0);
    auto owner = ListenerOwner(port, GetParam());
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, c.uid);
    // A connection to the port is no listener, and the listener is not its peer.
    const int client = SocketOf(::geteuid(), AF_INET);
    ASSERT_TRUE(ConnectTo(client, AF_INET, port));
    EXPECT_EQ(*ListenerOwner(port, GetParam()), c.uid);
    ::close(client);
    ::close(s);
    EXPECT_EQ(ListenerOwner(port, GetParam()).error(), std::errc::no_such_file_or_directory);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, SocketOwnerTest, ::testing::Values(SocketTable::kSockDiag, SocketTable::kProcNet),
                         [](const auto& info) { return info.param == SocketTable::kSockDiag ? "SockDiag" : "ProcNet"; });

}  // namespace
}  // namespace kv::net
