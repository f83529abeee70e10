// A browser that asked for a picture and waits while it is converted is read no more:
// its leaving is looked for on its real connection, and ends its transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ends/Ends.h"
#include "platform/NetSocket.h"
#include "sockets/SocketPipeline.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/Msg.h"
#include "transaction/Transaction.h"

namespace {

using namespace std::chrono_literals;
namespace net = kv::net;

// A loopback connection: the browser's end (the test's) and the proxy's, accepted.
struct Connection {
  net::SocketHandle browser = net::kInvalidSocket;
  net::SocketHandle proxy = net::kInvalidSocket;
  uint32_t peer = 0;
};

Connection Connect() {
  Connection c;
  auto listener = net::OpenListener({net::kLoopbackAddress, 0});
  EXPECT_TRUE(listener.ok());
  if (!listener) return c;
  auto at = net::LocalEndpoint(*listener);
  auto browser = net::CreateTcpSocket();
  EXPECT_TRUE(at.ok() && browser.ok());
  if (!at || !browser) return c;
  c.browser = *browser;
  EXPECT_TRUE(net::StartConnect(c.browser, {net::kLoopbackAddress, at->port}).ok());
  net::PollEntry e{*listener, true};
  EXPECT_TRUE(net::Poll({&e, 1}, 10s).ok());
  auto accepted = net::Accept(*listener);
  EXPECT_TRUE(accepted.ok());
  if (accepted) {
    c.proxy = accepted->socket;
    c.peer = accepted->peer.address;
  }
  net::Close(*listener);
  return c;
}

}  // namespace

TEST(EndsDeparture, ABrowserThatLeavesWhileItsAnswerIsConvertedEndsItsTransaction) {
  enum class Leaves { kNo, kCloses, kEndsItsStream, kResets };
  struct Case {
    const char* name;
    bool held;  // the answer waits for its conversion
    Leaves leaves;
    bool noticed;
  };
  const Case cases[] = {
      {"stays", true, Leaves::kNo, false},
      {"closes", true, Leaves::kCloses, true},
      {"ends its side of the stream", true, Leaves::kEndsItsStream, true},
      {"resets", true, Leaves::kResets, true},
      {"closes, its answer not held", false, Leaves::kCloses, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = Connect();
    ASSERT_GE(conn.proxy, 0);
    auto* socket = new SocketPipeline;
    socket->Attach(conn.proxy, conn.peer, SocketPipeline::kConnected);
    ContainerTransactions list;
    Transaction& t = list.Push(std::make_unique<Transaction>(socket));
    t.req()->state = Msg::kStateComplete;
    t.req()->header_pending = false;
    t.answerHeld = c.held;
    t.converting = c.held;
    EXPECT_EQ(Ends::AwaitsConversion(t), c.held);
    switch (c.leaves) {
      case Leaves::kNo: break;
      case Leaves::kCloses: net::Close(conn.browser); break;
      case Leaves::kEndsItsStream: EXPECT_FALSE(net::Shutdown(conn.browser, net::ShutdownHow::kSend)); break;
      case Leaves::kResets: net::CloseWithReset(conn.browser); break;
    }
    if (c.leaves == Leaves::kNo || c.leaves == Leaves::kEndsItsStream) {
      // The browser's end stays open (and with a new request on it, nothing is read).
      const char more[] = "GET /next HTTP/1.1\r\n\r\n";
      EXPECT_TRUE(net::Send(conn.browser, more, sizeof more - 1).ok() || c.leaves != Leaves::kNo);
    }
    // The kernel tells the proxy's end soon; what the check sees does not change after.
    const auto until = std::chrono::steady_clock::now() + (c.noticed ? 10s : 200ms);
    do {
      Ends::NoticeDeparted(list);
      if (socket->state() != SocketPipeline::kConnected) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(socket->state() != SocketPipeline::kConnected, c.noticed);
    EXPECT_EQ(t.req()->GetSendingState() != 0, c.noticed) << "the transaction may finish";
    if (c.leaves != Leaves::kCloses && c.leaves != Leaves::kResets) net::Close(conn.browser);
    t.cleanup();
  }
}
