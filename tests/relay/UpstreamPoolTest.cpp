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

struct Busy {
  const char* address;
  bool busy;
  uint64_t started_ago_ms;
  double weight;
  bool close_down = false;
};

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

std::vector<Busy> Many(int n, const char* address, uint64_t ago, double weight) {
  return std::vector<Busy>(static_cast<size_t>(n), Busy{address, true, ago, weight});
}

using relaytest::Listener;

std::unique_ptr<Transaction> MakeGet(int port) {
  auto t = std::make_unique<Transaction>();
  auto h = std::make_unique<HttpHeaderReq>();
  std::string text = "GET http://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\nHost: 127.0.0.1:" +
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
    kv::ManualClock clock(10000000);
    kv::ScopedClock scoped(clock);
    UpstreamPool pool(UpstreamSettings{}, nullptr);
    for (const Busy& e : c.entries) {
      auto entry = std::make_unique<PoolEntry>();
      entry->socket = std::make_unique<SocketPipeline>();
      entry->address = Ip(e.address);
      entry->port = 80;
      entry->busy = e.busy;
      entry->use_start = TickMs() - e.started_ago_ms;
      entry->weight = e.weight;
      entry->closeDownSocket = e.close_down;
      pool.Adopt(std::move(entry));
    }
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
  EXPECT_EQ(t1->resp()->state, Msg::kStateReading);
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  t1->resp()->DetachSocket();
  pool.Release(s1, false);
  EXPECT_EQ(pool.IdleCount(), 1);

  auto t2 = MakeGet(server.port());
  SocketPipeline* s2 = ObtainConnected(pool, *t2);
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
  ASSERT_GE(server.Accept(), 0);
  ASSERT_GE(server.Accept(), 0);
  t1->resp()->DetachSocket();
  t2->resp()->DetachSocket();
  pool.Release(s1, false);
  pool.Release(s2, false);
  ASSERT_EQ(pool.IdleCount(), 2);
  clock.Advance(UpstreamPool::kSecondIdleLimitMs - 1000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 2);
  clock.Advance(2000);
  pool.Housekeeping();
  EXPECT_EQ(pool.IdleCount(), 1) << "a second idle connection to one server goes after 3 minutes";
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
  EXPECT_EQ(t->failedAddress, Ip("127.0.0.1"));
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
  down.CheckSecondUpstream(list);  // no transaction
  Transaction& plain = list.Push(std::make_unique<Transaction>());
  down.CheckSecondUpstream(list);  // an ordinary transaction leads
  EXPECT_TRUE(asked.empty());
  plain.streamKind = Transaction::kStreamMain;

  const uint32_t a1 = inet_addr("10.0.0.1"), a2 = inet_addr("10.0.0.2");
  answer = {htonl(INADDR_LOOPBACK), a1};
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked, std::vector<std::string>{"upstream.test"});
  EXPECT_EQ(down.pool().second_upstream()[0], 0u) << "127.0.0.1 first is refused";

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
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(down.pool().second_upstream()[0], a1);

  // Without an interval nothing is looked up.
  down.pool().settings().second_refresh_ms = 0;
  clock.Advance(600000);
  down.CheckSecondUpstream(list);
  EXPECT_EQ(asked.size(), 4u);
}
