/*
 * Exercises the socket layer over real loopback connections: listening and accepting with peer
 * checks, non-blocking connects, sending to a reset peer, the order of state changes, the
 * soft-error list, select over sets with handles above 1024, and the pseudo socket. The helpers
 * find the port of a listener, wait until it is readable, and listen on some free port, and most
 * tests build on them.
 */
#include "sockets/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/NetSocket.h"
#include "platform/WinsockErrors.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "sockets/SocketSet.h"
#include "system/Winsys.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

uint16_t PortOf(const Socket& s) {
  auto at = kv::net::LocalEndpoint(s.handle());
  return at ? at->port : 0;
}

// Waits (by zero-time-out selects) until the socket is readable.
bool WaitReadable(const Socket& s, std::chrono::milliseconds timeout) {
  return kvtest::WaitUntil(
      [&] {
        SocketSet set;
        set.Add(s);
        // The set is built fresh each round because Select marks readiness in the set it is given,
        // and the test needs both a positive count and this socket's own readiness.
        return Socket::Select(&set, nullptr, nullptr) > 0 && set.IsReady(s);
      },
      timeout);
}

// Listens on a free loopback port.
void ListenAnywhere(SocketPipeline& listener) {
  // Up to five tries, since a port that FreeTcpPort reports as free can be taken before TryListen
  // binds it; TryListen returns 0 on success.
  for (int i = 0; i < 5; ++i) {
    if (listener.TryListen(static_cast<uint16_t>(kvtest::FreeTcpPort())) == 0) return;
  }
  // FAIL returns only from this helper, so the calling test records the failure but goes on with a
  // listener that is not open.
  FAIL() << "no free port";
}

}  // namespace

TEST(Socket, AcceptsOnlyPeersOnThisMachinesAddresses) {
  struct Case {
    const char* name;
    uint32_t source;
    bool accepted;
  } const cases[] = {
      {"127.0.0.1", 0x7F000001u, true},
      {"127.0.0.2 (routed to lo, not an interface address)", 0x7F000002u, false},
  };
  SocketPipeline listener;
  ListenAnywhere(listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int client = kvtest::ConnectLoopback(PortOf(listener), std::chrono::milliseconds(2000), c.source);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
    SocketPipeline accepted;
    EXPECT_EQ(listener.Accept(accepted), c.accepted);
    EXPECT_EQ(accepted.IsOpen(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(accepted.peer(), c.source);
    }
    if (!c.accepted) {
      // The refused client sees its connection end.
      char byte;
      // Either an orderly end (0) or an error such as a reset counts as ended, while EAGAIN means
      // that nothing has arrived yet.
      EXPECT_TRUE(kvtest::WaitUntil([&] { return ::recv(client, &byte, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN; },
                                    std::chrono::seconds(5)));
    }
    ::close(client);
  }
}

TEST(Socket, AcceptWithNothingWaitingIsSoft) {
  SocketPipeline listener;
  ListenAnywhere(listener);
  SocketPipeline into;
  EXPECT_FALSE(listener.Accept(into));
  EXPECT_EQ(WSAGetLastError(), kv::WSAEWOULDBLOCK);
}

// A non-blocking connect to a port with no listener may fail at once with the refused code.
// Otherwise each round checks that the socket never looks writable without its error flag, until
// UpdateConnectState leaves kConnecting, and the end state must be kFailed.
TEST(Socket, AConnectToAClosedPortIsAFailureNeverConnected) {
  uint16_t closed = static_cast<uint16_t>(kvtest::FreeTcpPort());
  SocketPipeline s;
  if (!s.Connect(kv::net::kLoopbackAddress, closed)) {
    EXPECT_EQ(WSAGetLastError(), kv::WSAECONNREFUSED);
    return;
  }
  bool ended = kvtest::WaitUntil(
      [&] {
        SocketSet w, e;
        w.Add(s);
        e.Add(s);
        Socket::Select(nullptr, &w, &e);
        EXPECT_FALSE(w.IsReady(s) && !e.IsReady(s)) << "a refused connect looked writable";
        return s.UpdateConnectState() != SocketPipeline::kConnecting;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(s.state(), SocketPipeline::kFailed);
  EXPECT_EQ(WSAGetLastError(), kv::WSAECONNREFUSED);
}

TEST(Socket, AConnectToAListenerCompletes) {
  SocketPipeline listener;
  ListenAnywhere(listener);
  SocketPipeline s;
  ASSERT_TRUE(s.Connect(kv::net::kLoopbackAddress, PortOf(listener)));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return s.UpdateConnectState() == SocketPipeline::kConnected; },
                                std::chrono::seconds(5)));
}

// With SIGPIPE left at its default, a send that raised it would kill the process, so Send must
// return -1 with the reset code instead. A zero linger makes the close send a reset instead of an
// orderly end, and up to 20 sends of 64 KiB are made because the first ones can still be buffered
// before the reset is seen.
TEST(Socket, ASendAfterThePeerResetIsSoftAndRaisesNoSigpipe) {
  // The default disposition: a SIGPIPE would end this test.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  SocketPipeline listener;
  ListenAnywhere(listener);
  int client = kvtest::ConnectLoopback(PortOf(listener), std::chrono::milliseconds(2000));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
  SocketPipeline server;
  ASSERT_TRUE(listener.Accept(server));
  server.changeState(SocketPipeline::kConnected);
  linger l{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(client);  // reset
  std::vector<char> data(65536, 'x');
  int result = 0;
  for (int i = 0; i < 20 && result >= 0; ++i) result = server.Send(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(Socket::IsSoftError(WSAGetLastError())) << WSAGetLastError();
  EXPECT_EQ(WSAGetLastError(), kv::WSAECONNRESET);
  char buf[16];
  EXPECT_LE(server.Receive(buf, sizeof buf), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

// Once 3 or 4 is reached, a later move to the other is ignored, so the first one stays; moving
// straight to 4 without 2 is allowed.
TEST(Socket, ClosedAndFailedKeepWhicheverCameFirst) {
  struct Case {
    const char* name;
    std::vector<int> moves;
    int final_state;
  } const cases[] = {
      {"connect", {2}, 2},
      {"closed then failed", {2, 3, 4}, 3},
      {"failed then closed", {2, 4, 3}, 4},
      {"connecting straight to failed", {4}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPipeline s;
    for (int m : c.moves) s.changeState(m);
    EXPECT_EQ(s.state(), c.final_state);
  }
}

TEST(Socket, SoftErrorsAreTheListedCodes) {
  for (int code : {0, 10024, 10035, 10050, 10051, 10052, 10053, 10054, 10055, 10057, 10060, 10061, 10064, 10065,
                   11002, 11003}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(Socket::IsSoftError(code));
  }
  for (int code : {10004, 10022, 10038, 10048, 10049, 11001, 11004}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(Socket::IsSoftError(code));
  }
}

TEST(Socket, SelectOfEmptySetsIsZero) {
  SocketSet a, b, c;
  EXPECT_EQ(Socket::Select(&a, &b, &c), 0);
  EXPECT_EQ(Socket::Select(nullptr, nullptr, nullptr), 0);
}

// Listen on a bound port throws an int. The manual clock pinned at 1000 ms would have moved if
// Listen had waited, and TryListen shows the address-in-use code that the throwing path had
// cleared.
TEST(Socket, AHeldPortFailsTheListenAtOnce) {
  SocketPipeline first;
  ListenAnywhere(first);
  SocketPipeline second;
  kv::ManualClock clock(1000);
  kv::ScopedClock use(clock);
  EXPECT_THROW(second.Listen(PortOf(first)), int);
  EXPECT_EQ(WSAGetLastError(), 0);  // ThrowIssue logged and cleared the bind's 10048
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.TryListen(PortOf(first)), -1);
  EXPECT_EQ(WSAGetLastError(), kv::WSAEADDRINUSE);
  // No 2.5 s retry for a failed bind: the clock did not move.
  EXPECT_EQ(clock.MonotonicMs(), 1000u);
}

// The accepted side closes first, so its connection on the listening port is left in TIME_WAIT,
// and a new Listen on that port must still succeed.
TEST(Socket, AListenerReopensAtOnceOnAPortWithConnectionsInTimeWait) {
  SocketPipeline listener;
  ListenAnywhere(listener);
  uint16_t port = PortOf(listener);
  int client = kvtest::ConnectLoopback(port, std::chrono::milliseconds(2000));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
  SocketPipeline server;
  ASSERT_TRUE(listener.Accept(server));
  server.Close();  // the proxy's side closes first: its port holds a TIME_WAIT
  char byte;
  kvtest::WaitUntil([&] { return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0; }, std::chrono::seconds(2));
  ::close(client);
  listener.Close();
  SocketPipeline again;
  EXPECT_NO_THROW(again.Listen(port));
  EXPECT_TRUE(again.IsOpen());
}

// SocketPseudo starts connected, takes every send whole and receives nothing, and SocketSet
// refuses it with -1, so the set stays empty.
TEST(Socket, APseudoSocketTakesEverythingAndIsNeverPolled) {
  SocketPseudo p;
  EXPECT_EQ(p.state(), SocketPipeline::kConnected);
  EXPECT_EQ(p.Send("abc", 3), 3);
  char buf[4];
  EXPECT_EQ(p.Receive(buf, sizeof buf), 0);
  SocketSet set;
  EXPECT_EQ(set.Add(p), -1);
  EXPECT_TRUE(set.Empty());
}

// Add returns the slot index, and a handle that is already present gets its old index back without
// a second entry.
TEST(SocketSet, AddsEachHandleOnce) {
  SocketPipeline a, b;
  a.Create();
  b.Create();
  SocketSet set;
  EXPECT_EQ(set.Add(a), 0);
  EXPECT_EQ(set.Add(b), 1);
  EXPECT_EQ(set.Add(a), 0);
  EXPECT_EQ(set.Count(), 2u);
}

// With 1100 pairs the server handles pass 1024, a common fixed size for select sets. The test
// raises the open-file limit first and skips when it stays below two handles per pair plus 64.
TEST(SocketSet, MoreThan1100SocketsArePolledCorrectly) {
  constexpr int kPairs = 1100;
  auto limit = kv::net::RaiseOpenFileLimit();
  ASSERT_TRUE(limit);
  if (*limit < 2 * kPairs + 64) GTEST_SKIP() << "open-file limit " << *limit << " is too low";
  SocketPipeline listener;
  ListenAnywhere(listener);
  std::vector<int> clients;
  std::vector<std::unique_ptr<SocketPipeline>> servers;
  for (int i = 0; i < kPairs; ++i) {
    int c = kvtest::ConnectLoopback(PortOf(listener), std::chrono::milliseconds(2000));
    ASSERT_GE(c, 0) << i;
    clients.push_back(c);
    auto s = std::make_unique<SocketPipeline>();
    ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
    ASSERT_TRUE(listener.Accept(*s)) << i;
    servers.push_back(std::move(s));
  }
  ASSERT_GT(servers.back()->handle(), 1024);
  // Every seventh client writes; exactly those servers are readable.
  for (int i = 0; i < kPairs; i += 7) ASSERT_EQ(::send(clients[static_cast<size_t>(i)], "x", 1, 0), 1);
  SocketSet set;
  for (auto& s : servers) set.Add(*s);
  // Clients 0, 7, 14 and so on up to 1099 write, so (1100 + 6) / 7 = 158 servers are readable, the
  // ceiling of 1100 / 7.
  int expected = (kPairs + 6) / 7;
  int ready = 0;
  kvtest::WaitUntil([&] { return (ready = Socket::Select(&set, nullptr, nullptr)) >= expected; },
                    std::chrono::seconds(5));
  EXPECT_EQ(ready, expected);
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(set.IsReady(*servers[static_cast<size_t>(i)]), i % 7 == 0) << i;
  }
  for (int c : clients) ::close(c);
}

// A program of another user than the one running the proxy gets the listener's answer
// and its connection ends; one of the proxy's own user is taken. The kernel's socket
// table tells whose a program is; root makes the other user's socket with that user's
// file-system identity on this thread.
TEST(Socket, RefusesAnotherUsersProgramWithTheListenersAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  SocketPipeline listener;
  ListenAnywhere(listener);
  listener.SetForeignPeerAnswer("421 not yours\r\n");
  struct Case {
    const char* name;
    uid_t uid;
    const char* sends;  // what the program sends before it reads
    bool accepted;
  } const cases[] = {
      {"the proxy's own user", 0, "", true},
      {"another user", 65534, "", false},
      {"another user whose request came at once", 65534, "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setfsuid(c.uid);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PortOf(listener));
    to.sin_addr.s_addr = htonl(kv::net::kLoopbackAddress);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The third case sends its request before Accept, and the client must still read exactly the
    // listener's answer and then the end.
    if (*c.sends) {
      ASSERT_GT(::send(client, c.sends, std::strlen(c.sends), MSG_NOSIGNAL), 0);
    }
    ASSERT_TRUE(WaitReadable(listener, std::chrono::seconds(5)));
    SocketPipeline accepted;
    EXPECT_EQ(listener.Accept(accepted), c.accepted);
    EXPECT_EQ(accepted.IsOpen(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(WSAGetLastError(), 0);
      // The 5 s receive time-out bounds the loop, which ends when the peer closes or the time-out
      // passes.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string got;
      char buf[256];
      for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(got, "421 not yours\r\n");
    }
    ::close(client);
  }
}
