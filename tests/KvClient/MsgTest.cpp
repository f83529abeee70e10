// Messages: generated answers, the sending state, and responses read from a real
// origin (Python's HTTP server) over a loopback connection, which end where their body
// ends, not when the server closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "transaction/SliceZero.h"
#include "tests/KvClient/PendingSlice.h"
#include "transaction/Transaction.h"

namespace {

TEST(Msg, GeneratedMessageIsCompleteWithItsSlice) {
  auto h = std::make_unique<HttpHeaderResp>();
  h->SetStatus(304, "Not Modified");
  auto* slice = new PendingSlice(0);
  Msg m(std::move(h), 4, std::unique_ptr<DesignSlice>(slice));
  EXPECT_EQ(m.state, Msg::kStateComplete);
  EXPECT_TRUE(m.header_pending);
  EXPECT_EQ(m.socket(), nullptr);
  EXPECT_EQ(m.Receive(), nullptr);
  EXPECT_EQ(*m.StageSlot(4), slice);
  EXPECT_EQ(*m.StageSlot(0), nullptr);
  EXPECT_EQ(m.GetSendingState(), 0);
  // A taken slot refuses another slice.
  EXPECT_FALSE(m.SetStage(4, std::make_unique<PendingSlice>(1)));
}

TEST(Msg, SendingStateFollowsTheSocket) {
  struct Case {
    const char* name;
    int socket_state;
    int msg_state;
    bool pending;
    int want;
  } const cases[] = {
      {"open", 2, 3, false, 0},         {"closed, ended, nothing pending", 3, 3, false, 1},
      {"failed, failed message", 4, 4, false, 1}, {"closed, unconfirmed", 3, 5, false, 1},
      {"closed, still pending", 3, 3, true, 2},    {"closed, in progress", 3, 2, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m;
    auto* s = new SocketPseudo;
    m.AttachSocket(s, true);
    m.state = c.msg_state;
    m.header_pending = c.pending;
    if (c.socket_state != 2) s->changeState(c.socket_state);
    EXPECT_EQ(m.GetSendingState(), c.want);
  }
}

// Serves one connection (its requests one after the other, kept alive until a close
// is asked) and exits; prints its port first. Writes every piece with its own flush, so that the
// proxy side reads the body in several pieces.
const char* kOrigin = R"PY(
import http.server, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    timeout = 10
    def log_message(self, *a): pass
    def piece(self, b):
        self.wfile.write(b); self.wfile.flush(); time.sleep(0.005)
    def do_GET(self):
        if self.path == '/chunked':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for part in [b'hello ', b'chunked ', b'world' * 300]:
                self.piece(b'%x\r\n' % len(part)); self.piece(part); self.piece(b'\r\n')
            self.piece(b'0\r\nX-Trailer: yes\r\n\r\n')
        elif self.path == '/length':
            body = b'x' * 70000
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            for i in range(0, len(body), 8192): self.piece(body[i:i + 8192])
        else:
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.piece(b'until the close')
            self.close_connection = True
s = socketserver.TCPServer(('127.0.0.1', 0), H)
s.timeout = 10
print(s.server_address[1], flush=True)
s.handle_request()
)PY";

class Origin {
 public:
  Origin() {
    std::string cmd = "/usr/bin/python3 -c \"$KVTEST_ORIGIN\"";
    setenv("KVTEST_ORIGIN", kOrigin, 1);
    pipe_ = popen(cmd.c_str(), "r");
    char line[32] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~Origin() {
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends the request on the server connection and reads the answer as the server side
// does: every read goes into the receive slice and advances the state. Stops when the
// response has ended or nothing came for 5 s.
int Fetch(Transaction& t, SocketPipeline& server, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  t.req()->Receive()->AppendReceived(req.data(), static_cast<uint32_t>(req.size()));
  t.UpdateState(kDirectionRequest);
  if (server.Send(req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) return -1;
  SliceZero* z = t.resp()->Receive();
  while (t.resp()->state < Msg::kStateComplete) {
    pollfd p{server.handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ByteBuffer& b = z->Current();
    if (b.Reserve(8192) < 8192) return -1;
    int n = server.Receive(b.WritePtr(), 8192);
    if (n > 0) {
      b.Commit(static_cast<uint32_t>(n));
      z->CountReceived(static_cast<uint32_t>(n));
    } else if (n == 0) {
      server.changeState(SocketPipeline::kClosedByPeer);
    } else {
      continue;
    }
    t.UpdateState(kDirectionResponse);
  }
  return t.resp()->state;
}

TEST(MsgOverLoopback, ResponsesEndAtTheirBodyOnAKeptConnection) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 for the origin server";
  Origin origin;
  ASSERT_GT(origin.port(), 0);
  int fd = ConnectLoopback(origin.port());
  ASSERT_GE(fd, 0);
  SocketPipeline server;
  server.Attach(fd, 0x7F000001u, SocketPipeline::kConnected);

  struct Case {
    const char* path;
    bool closes;
  } const cases[] = {{"/chunked", false}, {"/length", false}, {"/close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Transaction t(new SocketPseudo);
    t.AttachServerSocket(&server);
    ASSERT_EQ(Fetch(t, server, c.path), Msg::kStateComplete);
    // The kept connection is still open after a body that ended by its length.
    EXPECT_EQ(server.state() == SocketPipeline::kConnected, !c.closes);
    SliceZero* z = t.resp()->Receive();
    const uint64_t body = z->Received() - t.resp()->header->HeaderLength();
    EXPECT_EQ(z->Current().Size(), body);
    if (std::string(c.path) == "/chunked") {
      EXPECT_TRUE(z->LastChunkSeen());
      EXPECT_EQ(z->ChunkPosition(), static_cast<int64_t>(z->Received()));
      EXPECT_NE(z->Current().View().find("X-Trailer: yes\r\n\r\n"), std::string::npos);
    }
    if (std::string(c.path) == "/length") {
      EXPECT_EQ(body, 70000u);
    }
    // The pool would take the connection back; here it stays with the test.
    t.resp()->DetachSocket();
  }
}

}  // namespace
