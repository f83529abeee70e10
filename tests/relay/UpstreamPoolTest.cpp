// The upstream pool: the server choice and its throttle as a table, and connections
// over real loopback sockets: reuse of a healthy idle one, a closed one dropped, idle
// limits on the injected clock, a refused connect.
#include "pool/UpstreamPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ends/ModuleDown.h"
#include "http/HttpHeader.h"
#include "transaction/ContainerTransactions.h"
#include "platform/Clock.h"
#include "sockets/SocketPipeline.h"
#include "system/SystemClock.h"
#include "tests/relay/LoopbackListener.h"
#include "tests/support/TestSupport.h"
#include "transaction/Transaction.h"

using namespace std::chrono_literals;

namespace {

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One pre-made pool entry. started_ago_ms puts its use_start that far before now.
struct Busy {
  const char* address;
  bool busy;
  uint64_t started_ago_ms;
  double weight;
  bool close_down = false;
};

// chosen is compared only when go is true.
struct ChoiceCase {
  const char* name;
  std::vector<Busy> entries;
  ChoiceRequest request;
  std::array<uint32_t, 4> candidates;
  bool go;
  const char* chosen;
};

ChoiceRequest Req(int route, double weight, bool may_share, bool has_body = false, uint32_t failed = 0) {
  ChoiceRequest r;
  r.route = route;
  r.weight = weight;
  r.mayShare = may_share;
  r.hasBody = has_body;
  r.failed_address = failed;
  return r;
}

// n identical busy entries, all to one address.
std::vector<Busy> Many(int n, const char* address, uint64_t ago, double weight) {
  return std::vector<Busy>(static_cast<size_t>(n), Busy{address, true, ago, weight});
}

using relaytest::Listener;

// The request has an absolute URL, the form a proxy receives. It is marked complete and shareable,
// so the pool can act on it.
std::unique_ptr<Transaction> MakeGet(int port, const std::string& host = "127.0.0.1") {
  auto t = std::make_unique<Transaction>();
  auto h = std::make_unique<HttpHeaderReq>();
  std::string text = "GET http://" + host + ":" + std::to_string(port) + "/x HTTP/1.1\r\nHost: " + host + ":" +
                     std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ(h->ParseText(text), HttpHeader::ParseResult::kOk);
  t->req()->header = std::move(h);
  t->req()->state = Msg::kStateComplete;
  t->mayShare = true;
  return t;
}

// Obtains until the transaction's connection is connected or failed.
SocketPipeline* ObtainConnected(UpstreamPool& pool, Transaction& t) {
  for (int i = 0; i < 2000; ++i) {
    pool.Obtain(t);
    SocketPipeline* s = t.ServerSocket();
    if (s && s->state() != SocketPipeline::kConnecting) return s;
    kv::net::PollEntry p;
    if (s) {
      p.socket = s->handle();
      p.want_write = true;
      (void)kv::net::Poll(std::span<kv::net::PollEntry>(&p, 1), 5ms);
    }
  }
  return t.ServerSocket();
}

}  // namespace

TEST(UpstreamPool, ServerChoiceAndThrottle) {
  const uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2");
  const ChoiceCase cases[] = {
      {"empty pool: the first candidate at once", {}, Req(1, 1.0, true), {a, b, 0, 0}, true, "10.0.0.1"},
      {"no candidate: wait", {}, Req(1, 1.0, true), {0, b, 0, 0}, false, "0.0.0.0"},
      {"a loaded first candidate loses to the second when sharing",
       Many(2, "10.0.0.1", 100, 1.0), Req(1, 1.0, true), {a, b, 0, 0}, true, "10.0.0.2"},
      {"without sharing only the first counts",
       Many(2, "10.0.0.1", 100, 1.0), Req(1, 1.0, false), {a, b, 0, 0}, true, "10.0.0.1"},
      {"load older than 6 s does not count",
       Many(2, "10.0.0.1", 7000, 1.0), Req(1, 1.0, true), {a, b, 0, 0}, true, "10.0.0.1"},
      {"an idle connection draws a bodiless request",
       {{"10.0.0.2", false, 100, 1.0}}, Req(1, 1.0, true), {a, b, 0, 0}, true, "10.0.0.2"},
      {"a request with a body is not drawn by idle connections",
       {{"10.0.0.2", false, 100, 1.0}}, Req(1, 1.0, true, true), {a, b, 0, 0}, true, "10.0.0.1"},
      {"a failed address gives way to another candidate",
       {}, Req(1, 1.0, true, false, Ip("10.0.0.1")), {a, b, 0, 0}, true, "10.0.0.2"},
      {"a failed only candidate is tried again under light load",
       Many(6, "10.0.0.1", 100, 1.0), Req(1, 1.0, false, false, Ip("10.0.0.1")), {a, 0, 0, 0}, true, "10.0.0.1"},
      {"a failed only candidate under load 6 or more waits",
       Many(7, "10.0.0.1", 100, 1.0), Req(1, 1.0, false, false, Ip("10.0.0.1")), {a, 0, 0, 0}, false, "10.0.0.1"},
      {"up to the connection limit light requests go", Many(9, "10.0.0.3", 100, 1.0), Req(1, 1.0, true),
       {a, b, 0, 0}, true, "10.0.0.1"},
      {"past the limit (10 started within 5 s) requests wait", Many(10, "10.0.0.3", 100, 1.0), Req(1, 1.0, true),
       {a, b, 0, 0}, false, "10.0.0.1"},
      {"connections started 5 s ago or more leave the throttle", Many(10, "10.0.0.3", 5000, 1.0),
       Req(1, 1.0, true), {a, b, 0, 0}, true, "10.0.0.1"},
      {"a heavy request goes while capacity and bonus cover the load", Many(5, "10.0.0.3", 3000, 1.0),
       Req(1, 1.2, true), {a, b, 0, 0}, true, "10.0.0.1"},
      {"a heavy request waits when the load fills the capacity", Many(7, "10.0.0.3", 1000, 1.6), Req(1, 3.0, true),
       {a, b, 0, 0}, false, "10.0.0.1"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is large enough that TickMs() − started_ago_ms (at most 7000 here) stays positive.
    kv::ManualClock clock(10000000);
    kv::ScopedClock scoped(clock);
    // No name lookup function is given; Choose works only on the addresses.
    UpstreamPool pool(UpstreamSettings{}, nullptr);
    for (const Busy& e : c.entries) {
      auto entry = std::make_unique<PoolEntry>();
      // Each entry gets a default SocketPipeline that is never connected; only Choose reads the
      // entries.
      entry->socket = std::make_unique<SocketPipeline>();
      entry->address = Ip(e.address);
      entry->port = 80;
      entry->busy = e.busy;
      entry->use_start = TickMs() - e.started_ago_ms;
      entry->weight = e.weight;
      entry->closeDownSocket = e.close_down;
      pool.Adopt(std::move(entry));
    }
    // The entries use port 80 as well, so they match this choice.
    ServerChoice got = pool.Choose(c.request, c.candidates, 80);
    EXPECT_EQ(got.go, c.go);
    if (c.go) {
      EXPECT_EQ(got.address, Ip(c.chosen));
    }
  }
}

TEST(UpstreamPool, HealthyIdleConnectionIsReusedAndAClosedOneIsDropped) {
  Listener server;
  UpstreamPool pool(UpstreamSettings{}, nullptr);
  auto t1 = MakeGet(server.port());
  SocketPipeline* s1 = ObtainConnected(pool, *t1);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(s1->state(), SocketPipeline::kConnected);
  // Obtain also moves the response into the reading state.
  EXPECT_EQ(t1->resp()->state, Msg::kStateReading);
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  // The response lets go of the socket before the pool takes it back. Every Release in this file
  // follows this order.
  t1->resp()->DetachSocket();
  pool.Release(s1, false);
  EXPECT_EQ(pool.IdleCount(), 1);

  auto t2 = MakeGet(server.port());
  SocketPipeline* s2 = ObtainConnected(pool, *t2);
  // The same pointer means the same connection. opened stays 1 and reused becomes 1.
  EXPECT_EQ(s2, s1);
  EXPECT_EQ(pool.reused(), 1u);
  EXPECT_EQ(pool.opened(), 1u);
  t2->resp()->DetachSocket();
  pool.Release(s2, false);

  // The server closes its end: the idle connection is not reused.
  ::shutdown(peer, SHUT_RDWR);
  auto t3 = MakeGet(server.port());
  SocketPipeline* s3 = ObtainConnected(pool, *t3);
  ASSERT_NE(s3, nullptr);
  // The closed idle connection was dropped and a new one opened, which is why Count is 1, not 2.
  EXPECT_EQ(pool.opened(), 2u);
  EXPECT_EQ(pool.reused(), 1u);
  EXPECT_EQ(pool.Count(), 1);
  t3->resp()->DetachSocket();
  pool.Release(s3, true);
  EXPECT_EQ(pool.Count(), 0);
}

TEST(UpstreamPool, IdleConnectionsCloseAfterTheirLimits) {
  kv::ManualClock clock(10000000);
  kv::ScopedClock scoped(clock);
  Listener server;
  UpstreamPool pool(UpstreamSettings{}, nullptr);
  auto t1 = MakeGet(server.port());
  auto t2 = MakeGet(server.port());
  SocketPipeline* s1 = ObtainConnected(pool, *t1);
  SocketPipeline* s2 = ObtainConnected(pool, *t2);
  ASSERT_NE(s1, s2);
  // Both connects are accepted, so the server holds two established connections.
  ASSERT_GE(server.Accept(), 0);
  ASSERT_GE(server.Accept(), 0);
  t1->resp()->DetachSocket();
  t2->resp()->DetachSocket();
  pool.Release(s1, false);
  pool.Release(s2, false);
  ASSERT_EQ(pool.IdleCount(), 2);
  // Idle connections close only in Housekeeping. The time passed so far is the second-idle limit
  // minus 1 s.
  clock.Advance(UpstreamPool::kSecondIdleLimitMs - 1000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 2);
  clock.Advance(2000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 1) << "a second idle connection to one server goes after 3 minutes";
  // The total passed becomes kIdleLimitMs − 1000. The next advance takes it to kIdleLimitMs +
  // 1000.
  clock.Advance(UpstreamPool::kIdleLimitMs - UpstreamPool::kSecondIdleLimitMs - 2000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 1);
  clock.Advance(2000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 0) << "the last one goes after 20 minutes";
}

TEST(UpstreamPool, RefusedConnectIsTriedOnceMoreThenFails) {
  int port = kvtest::FreeTcpPort();  // nobody listens there
  UpstreamPool pool(UpstreamSettings{}, nullptr);
  auto t = MakeGet(port);
  SocketPipeline* s = ObtainConnected(pool, *t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state(), SocketPipeline::kFailed);
  // The refused address is recorded on the transaction.
  EXPECT_EQ(t->failedAddress, Ip("127.0.0.1"));
  // Two opened connections: the first connect and one more try after the refusal.
  EXPECT_EQ(pool.opened(), 2u);
}

TEST(UpstreamPool, SecondUpstreamAddressesAreRefreshedWhileAMultiStreamDownloadLeads) {
  kv::ManualClock clock(50000000);
  kv::ScopedClock scoped(clock);
  UpstreamSettings settings;
  settings.second_host = "upstream.test";
  settings.second_refresh_ms = 60000;
  ModuleDown down(settings, nullptr);
  // What the user interface answers, as the client library's table gives it.
  std::vector<uint32_t> answer;
  // The lambda rebuilds the table on each call: pointers into `answer` followed by a null. With no
  // answer it returns nullptr.
  std::vector<uint32_t*> table;
  std::vector<std::string> asked;
  down.SetTrueHostLookup([&](const char* host) -> uint32_t** {
    asked.emplace_back(host);
    table.clear();
    for (uint32_t& a : answer) table.push_back(&a);
    table.push_back(nullptr);
    return answer.empty() ? nullptr : table.data();
  });
  ContainerTransactions list;
  // With no transaction, nothing is looked up; the same holds for the plain one below.
  down.CheckSecondUpstream(list);  // no transaction
  Transaction& plain = list.Push(std::make_unique<Transaction>());
  down.CheckSecondUpstream(list);  // an ordinary transaction leads
  EXPECT_TRUE(asked.empty());
  // Only once the transaction is marked kStreamMain does a check look the name up.
  plain.streamKind = Transaction::kStreamMain;

  const uint32_t a1 = inet_addr("10.0.0.1"), a2 = inet_addr("10.0.0.2");
  answer = {htonl(INADDR_LOOPBACK), a1};
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked, std::vector<std::string>{"upstream.test"});
  EXPECT_EQ(down.pool().second_upstream()[0], 0u) << "127.0.0.1 first is refused";

  // At 59999 ms the interval has not passed; one more ms reaches the 60000 ms interval and brings
  // a second lookup.
  clock.Advance(59999);
  answer = {a1, a2};
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked.size(), 1u) << "not again within the interval";
  clock.Advance(1);
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(down.pool().second_upstream(), (std::array<uint32_t, 4>{a1, a2, 0, 0}));

  // No answer: asked twice, the addresses stay.
  answer.clear();
  clock.Advance(60000);
  down.CheckSecondUpstream(list);
  // A lookup with no answer is asked twice, taking the count from 2 to 4, and the addresses kept
  // from before stay.
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(down.pool().second_upstream()[0], a1);

  // Without an interval nothing is looked up.
  down.pool().settings().second_refresh_ms = 0;
  clock.Advance(600000);
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked.size(), 4u);
}

namespace {

// A listener on the address (IPv4 or IPv6 text) and port (0: any); -1 when it cannot be made.
int ListenOn(const char* address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // Any colon means IPv6 text. Port 0 lets the kernel pick the port.
  if (std::string(address).find(':') != std::string::npos) {
    family = AF_INET6;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa->sin_addr);
    len = sizeof *sa;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Either a failed bind or a failed listen closes the socket and gives -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int listener) {
  sockaddr_in6 sa{};
  // A sockaddr_in6 buffer is large enough for an address of either family.
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin6_port);  // the port sits at the same place for both families
}

// The connection waiting on the listener (within 5 s), or -1.
int Accepted(int listener) {
  pollfd p{listener, POLLIN, 0};
  // It waits up to 5000 ms; no pending connection, or a poll error, gives -1.
  if (::poll(&p, 1, 5000) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

}  // namespace

TEST(UpstreamPool, Ipv6OriginsHaveConnectionsOfTheirOwn) {
  const int v6 = ListenOn("::1", 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = PortOf(v6);
  // An IPv4 server on the same port number: its connections are not the IPv6 one's.
  const int v4 = ListenOn("127.0.0.1", port);
  if (v4 < 0) {
    ::close(v6);
    GTEST_SKIP() << "port " << port << " is taken on 127.0.0.1";
  }
  UpstreamPool pool(UpstreamSettings{}, nullptr);
  auto t1 = MakeGet(port, "[::1]");
  SocketPipeline* s1 = ObtainConnected(pool, *t1);
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(s1->state(), SocketPipeline::kConnected);
  const int peer6 = Accepted(v6);
  EXPECT_GE(peer6, 0);
  t1->resp()->DetachSocket();
  pool.Release(s1, false);

  // Same port number over IPv4: a new connection reaches v4, and reused stays 0.
  auto t2 = MakeGet(port);
  SocketPipeline* s2 = ObtainConnected(pool, *t2);
  ASSERT_NE(s2, nullptr);
  EXPECT_NE(s2, s1);
  EXPECT_EQ(s2->state(), SocketPipeline::kConnected);
  const int peer4 = Accepted(v4);
  EXPECT_GE(peer4, 0);
  EXPECT_EQ(pool.reused(), 0u);
  t2->resp()->DetachSocket();
  pool.Release(s2, false);

  auto t3 = MakeGet(port, "[::1]");
  // The idle ::1 connection is found again: reused 1, opened 2.
  EXPECT_EQ(ObtainConnected(pool, *t3), s1);
  EXPECT_EQ(pool.reused(), 1u);
  EXPECT_EQ(pool.opened(), 2u);
  t3->resp()->DetachSocket();
  pool.Release(s1, false);

  // Another IPv6 address on the same port (one that reaches the IPv4 server) is not
  // the idle ::1 connection.
  auto t5 = MakeGet(port, "[::ffff:127.0.0.1]");
  SocketPipeline* s5 = ObtainConnected(pool, *t5);
  ASSERT_NE(s5, nullptr);
  EXPECT_NE(s5, s1);
  EXPECT_EQ(s5->state(), SocketPipeline::kConnected);
  const int peer5 = Accepted(v4);
  EXPECT_GE(peer5, 0);
  // reused stays 1, so the idle ::1 connection was not used for this address.
  EXPECT_EQ(pool.reused(), 1u);
  t5->resp()->DetachSocket();
  pool.Release(s5, true);
  pool.Release(s1, true);

  // Nobody listens on the IPv6 port any more: a failed connect, not an IPv4 one.
  ::close(v6);
  auto t4 = MakeGet(port, "[::1]");
  SocketPipeline* s4 = ObtainConnected(pool, *t4);
  ASSERT_NE(s4, nullptr);
  // The connect is refused and the failure is recorded as a connect failure.
  EXPECT_EQ(s4->state(), SocketPipeline::kFailed);
  EXPECT_EQ(t4->upstreamFailure, Transaction::kConnectFailed);
  // A zero-timeout poll on the IPv4 listener finds no pending connection, so nothing fell back to
  // IPv4.
  pollfd p{v4, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the IPv4 server was reached";
  for (int fd : {v4, peer4, peer5, peer6}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

// A name server's answers: names that lead to this computer, alone or among others.
bool LoopbackAnswers(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error) {
  // It always returns true. Names not listed set error to 1 and write no addresses.
  const std::string n = name;
  std::vector<const char*> answer;
  if (n == "localhost" || n == "rebind.test") answer = {"127.0.0.1"};
  else if (n == "rebind2.test") answer = {"127.0.0.2", "127.255.0.9"};
  else if (n == "mixed.test") answer = {"127.0.0.1", "192.0.2.7", "127.0.0.3", "192.0.2.8"};
  else if (n == "site.test") answer = {"192.0.2.9"};
  error = answer.empty() ? 1 : 0;
  // Slots past the answer are left untouched.
  for (size_t i = 0; i < answer.size(); ++i) addresses[i] = Ip(answer[i]);
  return true;
}

}  // namespace

// A host name whose answer leads only to this computer is refused; its other addresses
// are still used, and a loopback name or address written in the request goes as before.
TEST(UpstreamPool, NamesThatResolveOnlyToThisComputerAreRefused) {
  // The pool resolves names through LoopbackAnswers.
  UpstreamPool pool(UpstreamSettings{}, &LoopbackAnswers);
  struct Case {
    const char* host;
    const char* chosen;  // nullptr: refused
  } const cases[] = {
      {"rebind.test", nullptr},    {"REBIND2.test", nullptr},  {"mixed.test", "192.0.2.7"},
      {"site.test", "192.0.2.9"},  {"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},  {"0.0.0.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto t = MakeGet(8080, c.host);
    t->route = kRouteOrigin;
    uint32_t address = 0;
    kv::net::Address6 address6{};
    int port = 0;
    // PickDestination is called again until it returns true, for up to 10 s.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return pool.PickDestination(*t, address, address6, port); }, 10s));
    if (c.chosen) {
      EXPECT_EQ(port, 8080);
      EXPECT_EQ(address, Ip(c.chosen));
    } else if (std::string(c.host) == "0.0.0.0") {
      EXPECT_EQ(port, -1);  // no address: a failed lookup, as before
    } else {
      // A refused name gets both the refused port and the lookup-failed address.
      EXPECT_EQ(port, UpstreamPool::kLoopbackRefusedPort);
      EXPECT_EQ(address, UpstreamPool::kLookupFailedAddress);
    }
  }
  // The transaction fails with its own kind, without a connection anywhere.
  auto t = MakeGet(kvtest::FreeTcpPort(), "rebind.test");
  SocketPipeline* s = ObtainConnected(pool, *t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state(), SocketPipeline::kFailed);
  // The failure has its own kind, not kConnectFailed.
  EXPECT_EQ(t->upstreamFailure, Transaction::kLoopbackRefused);
}
