// Time-outs of the ends over real loopback connections, on the injected clock: a
// server that answers too little is cut after 120 s (one transaction) or 150 s, a
// browser that sends no header after 2 s (one transaction) or 5 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ends/Ends.h"
#include "http/HttpHeader.h"
#include "platform/Clock.h"
#include "pool/UpstreamPool.h"
#include "sockets/SocketPipeline.h"
#include "tests/relay/LoopbackListener.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

using namespace std::chrono_literals;

namespace {

using relaytest::Listener;

// A transaction whose request went to the listener: its response is being read.
Transaction& AddWaitingForAnswer(ContainerTransactions& list, UpstreamPool& pool, Listener& server, int* peer) {
  // The request is parsed from an absolute-form URL that names the listener's port and is marked
  // complete before the pool is asked for a server socket.
  auto t = std::make_unique<Transaction>();
  auto h = std::make_unique<HttpHeaderReq>();
  std::string text = "GET http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\n\r\n";
  h->ParseText(text);
  t->req()->header = std::move(h);
  t->req()->state = Msg::kStateComplete;
  Transaction& ref = list.Push(std::move(t));
  // Obtain is retried up to 1000 times, 1 ms apart, until the transaction has a socket that has
  // left kConnecting. A failed socket also ends the loop, and callers catch that with their
  // kConnected assertion.
  for (int i = 0; i < 1000 && (!ref.ServerSocket() || ref.ServerSocket()->state() == SocketPipeline::kConnecting);
       ++i) {
    pool.Obtain(ref);
    usleep(1000);
  }
  *peer = server.Accept();
  return ref;
}

}  // namespace

// The limit depends on how many transactions are open and on how much has been read. With one
// transaction a silent server is cut between 119 s and 121 s. With two it is cut only after 150 s.
// After 151 s, 40000 received bytes keep the socket alive and 10240 do not.
TEST(EndsTimeout, ServerThatAnswersTooLittleIsCut) {
  struct Case {
    const char* name;
    int transactions;
    int bytes_sent;
    uint64_t after_ms;
    bool cut;
  } const cases[] = {
      {"one transaction, silent, 119 s", 1, 0, 119000, false},
      {"one transaction, silent, 121 s", 1, 0, 121000, true},
      {"two transactions, silent, 121 s", 2, 0, 121000, false},
      {"two transactions, silent, 151 s", 2, 0, 151000, true},
      {"10 KB then stalled, 151 s", 2, 10240, 151000, true},
      {"40 KB is enough for 151 s", 2, 40000, 151000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new manual clock at 50,000,000 ms, so only Advance moves time and timers
    // do not carry over between cases.
    kv::ManualClock clock(50000000);
    kv::ScopedClock scoped(clock);
    Listener server;
    UpstreamPool pool(UpstreamSettings{}, nullptr);
    ContainerTransactions list;
    std::vector<Transaction*> ts;
    std::vector<int> peers;
    for (int i = 0; i < c.transactions; ++i) {
      int peer = -1;
      ts.push_back(&AddWaitingForAnswer(list, pool, server, &peer));
      ASSERT_GE(peer, 0);
      peers.push_back(peer);
      ASSERT_EQ(ts.back()->ServerSocket()->state(), SocketPipeline::kConnected);
    }
    if (c.bytes_sent > 0) {
      // Content-Length promises far more than is ever sent, so the response stays in the reading
      // state. The 44-byte head counts toward bytes_sent: for 10240, the body is 10196 bytes.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
      std::string body(static_cast<size_t>(c.bytes_sent) - head.size(), 'b');
      ASSERT_GT(::send(peers[0], (head + body).data(), head.size() + body.size(), 0), 0);
      // Loopback may deliver the bytes in pieces, so reads are pumped up to 100 times until the
      // whole amount has been received.
      for (int i = 0; i < 100 && ts[0]->resp()->Receive()->Received() < static_cast<uint64_t>(c.bytes_sent); ++i) {
        Ends::ReadAll(kDirectionResponse, list, &pool);
        usleep(1000);
      }
      ASSERT_EQ(ts[0]->resp()->Receive()->Received(), static_cast<uint64_t>(c.bytes_sent));
    }
    // The time jumps in one step, so the time-out is decided by this single ReadAll.
    clock.Advance(c.after_ms);
    Ends::ReadAll(kDirectionResponse, list, &pool);
    SocketPipeline* s = ts[0]->ServerSocket();
    // The comparison checks both ways: a case that must not be cut fails if the socket failed.
    EXPECT_EQ(s->state() == SocketPipeline::kFailed, c.cut);
    if (c.cut) {
      EXPECT_GE(ts[0]->resp()->state, Msg::kStateFailed);
    }
  }
}

TEST(EndsTimeout, BrowserThatSendsNoHeaderIsCut) {
  struct Case {
    const char* name;
    int transactions;
    uint64_t after_ms;
    bool cut;
  } const cases[] = {
      {"alone, 1.9 s", 1, 1900, false},
      {"alone, 2.1 s", 1, 2100, true},
      {"with another, 2.1 s", 2, 2100, false},
      {"with another, 5.1 s", 2, 5100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::ManualClock clock(50000000);
    kv::ScopedClock scoped(clock);
    Listener browser_side;
    ContainerTransactions list;
    std::vector<Transaction*> ts;
    for (int i = 0; i < c.transactions; ++i) {
      // The listener plays the browser. The accepted end is the proxy's side, and nothing is ever
      // written to it, so no header arrives.
      browser_side.Connect();
      int fd = browser_side.Accept();
      ASSERT_GE(fd, 0);
      auto* s = new SocketPipeline;
      s->Attach(fd, INADDR_LOOPBACK, SocketPipeline::kConnected);
      ts.push_back(&list.Push(std::make_unique<Transaction>(s)));
    }
    clock.Advance(c.after_ms);
    // No pool is given for the request direction.
    Ends::ReadAll(kDirectionRequest, list, nullptr);
    EXPECT_EQ(ts[0]->req()->state == Msg::kStateFailed, c.cut);
    EXPECT_EQ(ts[0]->req()->socket()->state() == SocketPipeline::kFailed, c.cut);
  }
}

TEST(EndsTimeout, ASlowUploadCountsAsProgressAndTheAnswerWaitStartsWhenItIsSent) {
  struct Case {
    const char* name;
    uint64_t sent_bytes;     // request bytes sent so far
    int64_t sent_after_ms;   // the whole request had gone this long after the connect (-1 not yet)
    uint64_t after_ms;       // since the connect
    bool cut;
  } const cases[] = {
      {"upload under way, 100 KB in 400 s", 100000, -1, 400000, false},
      {"upload stalled at 10 KB, 200 s", 10000, -1, 200000, true},
      {"sent after 300 s, answer silent 119 s", 100000, 300000, 419000, false},
      {"sent after 300 s, answer silent 121 s", 100000, 300000, 421000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::ManualClock clock(50000000);
    kv::ScopedClock scoped(clock);
    Listener server;
    UpstreamPool pool(UpstreamSettings{}, nullptr);
    ContainerTransactions list;
    int peer = -1;
    Transaction& t = AddWaitingForAnswer(list, pool, server, &peer);
    ASSERT_GE(peer, 0);
    const uint64_t connected = clock.MonotonicMs();
    // These fields are set directly, so no bytes need to move. For the last two cases the answer
    // wait counts from requestSentAt: 419000 − 300000 = 119000 ms stays under 120 s, and 421000 −
    // 300000 = 121000 ms is cut.
    t.requestBytesSent = c.sent_bytes;
    if (c.sent_after_ms >= 0) t.requestSentAt = connected + static_cast<uint64_t>(c.sent_after_ms);
    clock.Advance(c.after_ms);
    Ends::ReadAll(kDirectionResponse, list, &pool);
    EXPECT_EQ(t.ServerSocket()->state() == SocketPipeline::kFailed, c.cut);
    ::close(peer);
  }
}

TEST(EndsTimeout, WritingTheRequestCountsItsBytesAndMarksItSent) {
  kv::ManualClock clock(50000000);
  kv::ScopedClock scoped(clock);
  Listener server;
  UpstreamPool pool(UpstreamSettings{}, nullptr);
  ContainerTransactions list;
  int peer = -1;
  Transaction& t = AddWaitingForAnswer(list, pool, server, &peer);
  ASSERT_GE(peer, 0);
  // The request's body is still coming from the browser.
  t.req()->state = Msg::kStateBody;
  DesignSlice* out = nullptr;
  ByteBuffer body;
  body.Append(std::string(3000, 'u'));
  Ends::WriteData(kDirectionRequest, t, &body, &out, &pool);
  const uint64_t header_and_part = t.requestBytesSent;
  // The count is above 3000 because the header bytes are counted along with the body.
  EXPECT_GT(header_and_part, 3000u);
  EXPECT_EQ(t.requestSentAt, 0u);
  clock.Advance(5000);
  t.req()->state = Msg::kStateComplete;
  body.Append(std::string(2000, 'v'));
  Ends::WriteData(kDirectionRequest, t, &body, &out, &pool);
  EXPECT_EQ(t.requestBytesSent, header_and_part + 2000);
  // Once the request is complete and its last bytes are written, requestSentAt takes the current
  // time, which is 5 s after the first write.
  EXPECT_EQ(t.requestSentAt, clock.MonotonicMs());
  // The caller deletes whatever slice WriteData left in out.
  delete out;
  ::close(peer);
}
