/*
 * Exercises the socket layer over loopback. Most tests open a listener on a system-chosen port and
 * connect clients to it with a non-blocking connect, which is finished by polling and
 * CheckConnect. They then check addresses, data flow, failures and poll scaling. Errors come back
 * as Winsock codes even on Linux, so expectations compare against WSAE values. Sockets closes
 * every handle a test keeps; a test that closes one itself pops it first so it is not closed
 * twice.
 */
#include "platform/NetSocket.h"

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/WinsockErrors.h"
#include "tests/support/TestSupport.h"

namespace kv::net {
namespace {

using std::chrono::milliseconds;
// Bounds every poll and child wait so a stuck socket fails the test after ten seconds instead of
// hanging it.
constexpr milliseconds kWait{10000};

// Closes the sockets it holds when the test ends.
struct Sockets {
  std::vector<SocketHandle> all;
  ~Sockets() {
    // Close results are discarded because the test has already finished and nothing could react to
    // them.
    for (SocketHandle s : all) (void)Close(s);
  }
  // Returns its argument so a call can create, register and use a handle in one expression.
  SocketHandle Keep(SocketHandle s) {
    all.push_back(s);
    return s;
  }
};

// Waits until the socket is readable (or failed); false on time-out.
bool WaitReadable(SocketHandle s) {
  // Watches for reading only; a failed socket also makes the poll return, which is why failure
  // counts as success here.
  PollEntry e{s, true, false};
  auto n = Poll({&e, 1}, kWait);
  // Poll reports how many entries became ready, so 1 means this single entry did and 0 means the
  // wait timed out.
  return n.ok() && *n == 1;
}

// Listening on port 0 lets the system pick a free port, which is read back through LocalEndpoint
// into *port; on failure kInvalidSocket is returned and *port is left as it was.
SocketHandle Listener(Sockets& keep, uint16_t* port) {
  auto l = OpenListener({kLoopbackAddress, 0});
  EXPECT_TRUE(l.ok()) << l.error().message();
  if (!l) return kInvalidSocket;
  auto at = LocalEndpoint(*l);
  EXPECT_TRUE(at.ok());
  *port = at->port;
  return keep.Keep(*l);
}

// Connects a client (bound first to `from` when given) and accepts it.
Accepted ConnectPair(Sockets& keep, SocketHandle listener, uint16_t port, SocketHandle* client,
                     uint32_t from = kAnyAddress) {
  auto c = CreateTcpSocket();
  EXPECT_TRUE(c.ok());
  *client = keep.Keep(*c);
  // Binding the client to `from` with port 0 fixes its source address, so the accepted peer must
  // report that address.
  if (from != kAnyAddress) {
    EXPECT_FALSE(Bind(*client, {from, 0}));
  }
  auto started = StartConnect(*client, {kLoopbackAddress, port});
  EXPECT_TRUE(started.ok()) << started.error().message();
  // A readable listener has a pending connection, so the Accept below does not return
  // WSAEWOULDBLOCK.
  EXPECT_TRUE(WaitReadable(listener));
  auto a = Accept(listener);
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a) return {};
  // The client was kept first and the accepted socket last, which lets a test drop the accepted
  // one with pop_back.
  keep.Keep(a->socket);
  // A connecting socket turns writable once the handshake ends either way; CheckConnect then tells
  // success from failure.
  PollEntry e{*client, false, true};
  EXPECT_TRUE(Poll({&e, 1}, kWait).ok());
  EXPECT_TRUE(e.writable);
  auto state = CheckConnect(*client);
  EXPECT_TRUE(state.ok());
  EXPECT_EQ(*state, ConnectState::kConnected);
  return *a;
}

TEST(NetSocket, AcceptedPeerIsAnOwnAddressOnlyWhenItIsAnInterfaceAddress) {
  Sockets keep;
  uint16_t port = 0;
  SocketHandle listener = Listener(keep, &port);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    uint32_t from;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1 is lo's address", kLoopbackAddress, true},
      {"127.0.0.2 is only routed to lo", 0x7F000002u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketHandle client = kInvalidSocket;
    Accepted a = ConnectPair(keep, listener, port, &client, c.from);
    EXPECT_EQ(a.peer.address, c.from);
    auto local = LocalEndpoint(client);
    ASSERT_TRUE(local.ok());
    // Both ends must agree on the endpoint: the client's local side equals what Accept and
    // PeerEndpoint report.
    EXPECT_EQ(a.peer, *local);
    auto peer = PeerEndpoint(a.socket);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(*peer, a.peer);
    EXPECT_EQ(IsOwnInterfaceAddress(a.peer.address), c.own);
  }
  auto list = InterfaceAddresses();
  ASSERT_TRUE(list.ok());
  EXPECT_NE(std::find(list->begin(), list->end(), kLoopbackAddress), list->end());
}

TEST(NetSocket, ConnectToAClosedPortFailsWithRefusedNeverConnected) {
  const uint16_t port = static_cast<uint16_t>(kvtest::FreeTcpPort());
  Sockets keep;
  auto c = CreateTcpSocket();
  ASSERT_TRUE(c.ok());
  keep.Keep(*c);
  auto started = StartConnect(*c, {kLoopbackAddress, port});
  // On loopback a refusal can be known before StartConnect returns, so both an immediate error and
  // a later one are accepted.
  if (!started) {
    EXPECT_EQ(started.error().value(), WSAECONNREFUSED);  // known at once
    return;
  }
  ASSERT_EQ(*started, ConnectProgress::kUnderWay);
  // Asks for both readiness kinds so the check proves that the refusal shows up as failed rather
  // than writable.
  PollEntry e{*c, true, true};
  auto n = Poll({&e, 1}, kWait);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);
  EXPECT_TRUE(e.failed);
  EXPECT_FALSE(e.writable);  // Linux says writable; the layer says failed
  auto state = CheckConnect(*c);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().value(), WSAECONNREFUSED);
  EXPECT_EQ(state.error().category(), WinsockCategory());
  // Errors format as the Winsock name followed by its number in parentheses.
  EXPECT_EQ(state.error().message(), "WSAECONNREFUSED (10061)");
}

TEST(NetSocket, SendAfterThePeerWentIsResetWithoutSigpipe) {
  ::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this test
  struct Case {
    const char* name;
    bool reset;  // the peer resets, or closes normally
  };
  const Case cases[] = {{"peer reset", true}, {"peer closed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sockets keep;
    uint16_t port = 0;
    SocketHandle listener = Listener(keep, &port);
    SocketHandle client = kInvalidSocket;
    Accepted a = ConnectPair(keep, listener, port, &client);
    // Drops the accepted socket from the guard so that only the explicit close below closes it.
    keep.all.pop_back();  // the accepted socket is closed here
    if (c.reset) {
      EXPECT_FALSE(CloseWithReset(a.socket));
    } else {
      EXPECT_FALSE(Close(a.socket));
    }
    // The client turns readable once the peer's FIN or RST arrives.
    ASSERT_TRUE(WaitReadable(client));
    std::error_code last;
    // A closed peer takes the first bytes and answers with a reset; later sends fail.
    for (int i = 0; i < 3 && !last; ++i) {
      auto sent = Send(client, "x", 1);
      if (!sent) {
        last = sent.error();
      } else {
        PollEntry e{client, false, false};  // waits for the reset alone
        ASSERT_TRUE(Poll({&e, 1}, kWait).ok());
        EXPECT_TRUE(e.failed);
      }
    }
    EXPECT_EQ(last.value(), WSAECONNRESET);
  }
}

TEST(NetSocket, DataFlowsBothWaysAndEndsWithZero) {
  Sockets keep;
  uint16_t port = 0;
  SocketHandle listener = Listener(keep, &port);
  // With no connection pending, the non-blocking Accept fails with WSAEWOULDBLOCK instead of
  // waiting.
  auto nothing = Accept(listener);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().value(), WSAEWOULDBLOCK);
  SocketHandle client = kInvalidSocket;
  Accepted a = ConnectPair(keep, listener, port, &client);
  EXPECT_FALSE(SetNoDelay(client));

  char buf[64];
  auto early = Receive(a.socket, buf, sizeof buf);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().value(), WSAEWOULDBLOCK);

  const std::string hello = "GET / HTTP/1.0\r\n\r\n";
  auto sent = Send(client, hello.data(), hello.size());
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, hello.size());
  ASSERT_TRUE(WaitReadable(a.socket));
  // The whole request was sent in one call, and the test expects all of it to be queued once the
  // socket is readable.
  auto waiting = BytesAvailable(a.socket);
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(*waiting, hello.size());
  auto got = Receive(a.socket, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), hello);

  // Shutting down the sending side sends FIN, which the peer reads as a zero-byte receive.
  EXPECT_FALSE(Shutdown(client, ShutdownHow::kSend));
  ASSERT_TRUE(WaitReadable(a.socket));
  auto end = Receive(a.socket, buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);  // the peer closed its side
}

TEST(NetSocket, PortInUseAndCallsOnNoSocketFail) {
  Sockets keep;
  uint16_t port = 0;
  Listener(keep, &port);
  // The port is already taken by the first listener, so a second listener on it fails with
  // WSAEADDRINUSE.
  auto second = OpenListener({kLoopbackAddress, port});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().value(), WSAEADDRINUSE);

  auto fresh = CreateTcpSocket();
  ASSERT_TRUE(fresh.ok());
  keep.Keep(*fresh);
  auto never = CheckConnect(*fresh);  // writable, but nothing was ever connected
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().value(), WSAENOTCONN);
  auto type = SocketType(*fresh);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, SOCK_STREAM);
  auto size = GetBufferSize(*fresh, BufferKind::kReceive);
  ASSERT_TRUE(size.ok());
  EXPECT_FALSE(SetBufferSize(*fresh, BufferKind::kReceive, 8192));
  auto after = GetBufferSize(*fresh, BufferKind::kReceive);
  ASSERT_TRUE(after.ok());
  // Linux doubles the requested receive buffer size to cover its bookkeeping, so 8192 reads back
  // as 16384.
  EXPECT_EQ(*after, 2 * 8192);

  const SocketHandle closed = *fresh;
  keep.all.pop_back();
  EXPECT_FALSE(Close(closed));
  EXPECT_FALSE(SocketType(closed).ok());
  auto send = Send(closed, "x", 1);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().value(), WSAENOTSOCK);
  // A closed handle does not fail the whole Poll call; its entry is counted as ready and marked
  // failed.
  PollEntry e{closed, true, true};
  auto n = Poll({&e, 1}, milliseconds(0));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(e.failed);
  // Closing kInvalidSocket is accepted as a no-op and returns no error.
  EXPECT_FALSE(Close(kInvalidSocket));
}

TEST(NetSocket, PollServesMoreThan1100Sockets) {
  constexpr int kPairs = 1100;
  // 1100 pairs need 2200 descriptors plus the listener, so the limit must be at least 2264 or the
  // test is skipped.
  auto limit = RaiseOpenFileLimit();
  ASSERT_TRUE(limit.ok());
  if (*limit < 2 * kPairs + 64) GTEST_SKIP() << "the hard limit of open files is " << *limit;
  Sockets keep;
  uint16_t port = 0;
  SocketHandle listener = Listener(keep, &port);
  std::vector<SocketHandle> clients, accepted;
  for (int i = 0; i < kPairs; ++i) {
    auto c = CreateTcpSocket();
    ASSERT_TRUE(c.ok()) << i;
    clients.push_back(keep.Keep(*c));
    ASSERT_TRUE(StartConnect(*c, {kLoopbackAddress, port}).ok());
    ASSERT_TRUE(WaitReadable(listener));
    auto a = Accept(listener);
    ASSERT_TRUE(a.ok()) << i;
    accepted.push_back(keep.Keep(a->socket));
  }
  // Descriptors above 2048 are far beyond the 1024 that select's fd_set can hold, so Poll must not
  // be built on it.
  ASSERT_GT(accepted.back(), 2 * 1024);
  // Only the last client sends, so exactly one entry, the last accepted socket at index kPairs -
  // 1, may become readable.
  ASSERT_TRUE(Send(clients.back(), "!", 1).ok());
  std::vector<PollEntry> entries;
  for (SocketHandle s : accepted) entries.push_back({s, true, false});
  for (SocketHandle s : clients) entries.push_back({s, true, false});
  auto n = Poll(entries, kWait);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(entries[kPairs - 1].readable);
  EXPECT_EQ(entries[kPairs - 1].socket, accepted.back());
  // An empty span polls nothing and returns 0 at once.
  auto none = Poll(std::span<PollEntry>(), milliseconds(0));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

TEST(NetSocket, AddressesFormatAndParse) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  };
  // Only four complete dotted quads with octets up to 255 parse, and each must format back to the
  // same text; short or long forms, trailing spaces and host names are rejected.
  const Case cases[] = {
      {"127.0.0.1", true, kLoopbackAddress},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.1.2.3", true, 0x0A010203u},
      {"10.1.2", false, 0},
      {"256.1.1.1", false, 0},
      {"1.2.3.4 ", false, 0},
      {"localhost", false, 0},
      {"", false, 0},
      {"1.2.3.4.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*a, c.address);
      EXPECT_EQ(FormatAddress(*a), c.text);
    }
  }
  // The NUL must not end the text early; with it the input is not an address.
  EXPECT_FALSE(ParseAddress(std::string_view("1.2.3.4\0", 8)).has_value());
  EXPECT_EQ(FormatEndpoint({kLoopbackAddress, 6198}), "127.0.0.1:6198");
}

}  // namespace
}  // namespace kv::net
