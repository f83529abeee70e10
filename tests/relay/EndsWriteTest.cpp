// An answer written to the browser over a real loopback connection whose buffers are
// small: the header and the body go out in shared sends, which the kernel cuts
// anywhere (inside the header, at its end, inside the body), and the browser still
// gets every byte once, in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "ends/Ends.h"
#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "system/ByteBuffer.h"
#include "tests/relay/LoopbackListener.h"
#include "transaction/Transaction.h"

namespace {

using relaytest::Listener;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

TEST(EndsWrite, AnAnswerArrivesWholeHoweverItsSendsAreCut) {
  struct Case {
    const char* name;
    size_t extra_field;  // bytes of one more header field (a header larger than the send buffer)
    size_t body;
    size_t read_piece;  // the browser reads this much at a time
  } const cases[] = {
      {"header only", 0, 0, 100},
      {"small header, body in many sends", 0, 300000, 1000},
      {"header larger than the send buffer", 40000, 50000, 700},
      {"header and body read a byte at a time", 3000, 5000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    const int browser = listener.Connect();
    ASSERT_GE(browser, 0);
    const int proxy_end = listener.Accept();
    ASSERT_GE(proxy_end, 0);
    // The proxy's sockets do not block.
    ASSERT_EQ(::fcntl(proxy_end, F_SETFL, ::fcntl(proxy_end, F_GETFL) | O_NONBLOCK), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(proxy_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(browser, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    SocketPseudo server;  // outlives the transaction, which releases it
    auto* browser_socket = new SocketPipeline;
    // The listener keeps its accepted descriptors and closes them: the socket gets a copy.
    browser_socket->Attach(::dup(proxy_end), INADDR_LOOPBACK, SocketPipeline::kConnected);
    Transaction t(browser_socket);
    Msg& resp = t.AttachServerSocket(&server);
    const std::string body = Pattern(c.body, 3);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (c.extra_field > 0) head += "X-Filler: " + Pattern(c.extra_field, 5) + "\r\n";
    head += "\r\n";
    auto h = std::make_unique<HttpHeaderResp>();
    h->ParseText(head);
    ASSERT_TRUE(h->IsValid());
    const std::string expected_head = h->Text();
    resp.header = std::move(h);
    resp.state = Msg::kStateComplete;

    ByteBuffer input;
    input.Append(body);
    DesignSlice* out = nullptr;
    std::string got;
    const std::string expected = expected_head + body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      Ends::WriteData(kDirectionResponse, t, &input, &out, nullptr);
      ASSERT_NE(browser_socket->state(), SocketPipeline::kFailed);
      pollfd p{browser, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::string piece(c.read_piece, '\0');
      const ssize_t n = ::recv(browser, piece.data(), piece.size(), 0);
      ASSERT_GT(n, 0);
      got.append(piece.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(input.Empty());
    delete out;
  }
}

}  // namespace
