#include "_aashared/engine/PassThroughServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PassThroughPeers.h"
#include "platform/Clock.h"
#include "system/Log.h"
#include "tests/support/TestSupport.h"

using namespace ptpeer;

namespace {

// SO_LINGER switched on with a zero time makes close send a reset instead of an orderly end of
// stream, so the service sees ECONNRESET rather than a clean close.
void ResetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends the preamble and the payload, ends its stream, and reads the whole answer.
struct Exchange {
  std::string answer;
  // Stays -1 when the connection to the service could not be made at all.
  int end = -1;  // 0: the answer ended cleanly
};

// Sending runs on its own thread because a 300000-byte payload can outgrow the socket buffers
// while the echo is already answering. If one thread sent everything before reading, both sides
// could stall until the 15 s time-out. The half close after the payload lets the echo end its
// stream, so RecvAll returns with end 0.
Exchange RunExchange(int port, const std::string& preamble, const std::string& payload) {
  Exchange x;
  int fd = Connect(port);
  if (fd < 0) return x;
  std::thread sender([&] {
    SendAll(fd, preamble + payload);
    ::shutdown(fd, SHUT_WR);
  });
  x.answer = RecvAll(fd, &x.end);
  sender.join();
  ::close(fd);
  return x;
}

DumbRouteSettings ServerAt(int port) {
  DumbRouteSettings s;
  s.dumb_proxy = "127.0.0.1";
  s.dumb_port = port;
  return s;
}

}  // namespace

TEST(PassThroughServer, RelaysBothWaysOnEveryRoute) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  TcpServer echo(&Echo);
  StandIn standin("127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(standin.port(), 0);
  ServiceThread service(ServerAt(standin.port()));
  struct Case {
    const char* name;
    int dest_port;  // 0: the echo server's own port (direct)
    int protocol;
  } const cases[] = {
      {"direct", 0, 1}, {"POP3", 110, 3}, {"NNTP", 119, 3}, {"IMAP", 143, 3}, {"SMTP", 25, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own seed, so one case's bytes cannot pass for another's. For example,
    // POP3 gives 3*100+110 = 410 and direct gives 1*100+0 = 100.
    const std::string payload = Pattern(300000, static_cast<uint32_t>(c.protocol * 100 + c.dest_port));
    int port = c.dest_port ? c.dest_port : echo.port();
    Exchange x = RunExchange(service.port(), Preamble("127.0.0.1", port, "My_Mail.exe"), payload);
    EXPECT_EQ(x.end, 0);
    EXPECT_EQ(x.answer.size(), payload.size());
    EXPECT_TRUE(x.answer == payload);
    // Waiting for 0 before the next case keeps the count of one case from mixing into the next.
    EXPECT_TRUE(service.WaitCount(0));
    if (c.protocol != 1) {
      // The server got the protocol line and the preamble as the program wrote it.
      EXPECT_TRUE(kvtest::WaitUntil([&] { return standin.Record().find("\"proto\": " + std::to_string(c.protocol) +
                                                                       ", \"dest_ip\": \"127.0.0.1\", \"dest_port\": " +
                                                                       std::to_string(port)) != std::string::npos; },
                                    std::chrono::seconds(5)))
          << standin.Record();
    }
  }
  // Checked once over the whole record, after every case has run.
  EXPECT_EQ(standin.Record().find("does not inflate"), std::string::npos) << standin.Record();
}

// The late server reads until the program's end of stream before it answers. The service must
// therefore keep the other direction open after the program's half close.
TEST(PassThroughServer, TheAnswerStillComesAfterTheProgramEndsItsStream) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  // Reads everything, waits a little, answers with what it got, and closes.
  TcpServer late([](int fd) {
    std::string got = RecvAll(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendAll(fd, "+OK got " + std::to_string(got.size()) + " bytes: " + got.substr(0, 6) + "\r\n" + Pattern(100000, 3));
  });
  StandIn standin("127.0.0.1:" + std::to_string(late.port()));
  ASSERT_NE(standin.port(), 0);
  ServiceThread service(ServerAt(standin.port()));
  for (int dest_port : {late.port(), 110}) {
    SCOPED_TRACE(dest_port);
    // The preamble here ends its lines with "\n" only, not "\r\n".
    Exchange x = RunExchange(service.port(), Preamble("127.0.0.1", dest_port, "mutt", "\n"), "QUIT\r\n");
    EXPECT_EQ(x.end, 0);
    // got.substr(0, 6) of "QUIT\r\n" is the whole 6 bytes. The server's own "\r\n" follows it,
    // which gives the doubled line end before the 100000-byte pattern.
    EXPECT_TRUE(x.answer == "+OK got 6 bytes: QUIT\r\n\r\n" + Pattern(100000, 3)) << x.answer.substr(0, 40);
    EXPECT_TRUE(service.WaitCount(0));
  }
}

TEST(PassThroughServer, ProgramsThatLeaveAreFreed) {
  TcpServer echo(&Echo);
  ServiceThread service;
  const std::string preamble = Preamble("127.0.0.1", echo.port(), "x");
  struct Case {
    const char* name;
    std::string sent;
    bool reset;
  } const cases[] = {
      {"closes at once", "", false},
      {"closes in the middle of the preamble", preamble.substr(0, 20), false},
      {"closes before the mark", preamble.substr(0, preamble.size() - 1), false},
      {"resets in the middle of the preamble", preamble.substr(0, 30), true},
      {"resets while relaying", preamble + Pattern(200000, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent);
    // For the reset cases a failed wait does not fail the test. The connection may already be gone
    // by then.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return service.Count() == 1; }, std::chrono::seconds(5)) || c.reset);
    if (c.reset) {
      ResetAndClose(fd);
    } else {
      ::close(fd);
    }
    EXPECT_TRUE(service.WaitCount(0));
  }
}

TEST(PassThroughServer, ConnectionsThatCannotGoOnEndCleanly) {
  TcpServer greeter([](int fd) {
    SendAll(fd, "+OK hello\r\n");
    RecvAll(fd);
  });
  // The test never listens on this port, so the connect that the preamble asks for is expected to
  // be refused.
  int closed_port = kvtest::FreeTcpPort();
  struct Case {
    const char* name;
    std::string sent;
  } const cases[] = {
      {"not a preamble", "GET / HTTP/1.0\r\nHost: x\r\n\r\n"},
      {"a port out of range", "DestIP: 127.0.0.1\r\nDestPort: 70000\r\nSrcExe: x\r\n#"},
      {"an endless program name", "DestIP: 127.0.0.1\r\nDestPort: 110\r\nSrcExe: " + std::string(5000, 'a')},
      {"a refused destination", Preamble("127.0.0.1", closed_port, "x")},
  };
  ServiceThread service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent);
    int end = -1;
    std::string got = RecvAll(fd, &end);
    EXPECT_EQ(got, "");
    // Either way of ending counts; the test requires only that no bytes arrive.
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
    ::close(fd);
    EXPECT_TRUE(service.WaitCount(0));
  }
}

TEST(PassThroughServer, AnInflateErrorEndsTheConnectionOnce) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  TcpServer greeter([](int fd) {
    SendAll(fd, "+OK hello\r\n");
    RecvAll(fd);
  });
  StandIn garbage("127.0.0.1:" + std::to_string(greeter.port()), {"--fail", "garbage"});
  ASSERT_NE(garbage.port(), 0);
  ServiceThread service(ServerAt(garbage.port()));
  int fd = Connect(service.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Preamble("127.0.0.1", 110, "mail")));
  int end = -1;
  std::string got = RecvAll(fd, &end);
  EXPECT_EQ(got, "");
  EXPECT_EQ(end, 0) << "the program's connection is closed, not reset";
  ::close(fd);
  EXPECT_TRUE(service.WaitCount(0));
}

TEST(PassThroughServer, APreambleThatNeverComesEndsAfterItsTime) {
  // From here on the service reads its time from this manual clock, which starts at 1000000 ms.
  // Time moves only through Advance.
  kv::ManualClock clock(1000000);
  kv::ScopedClock use(clock);
  PassThroughServer server;
  server.Open(0);
  ASSERT_TRUE(server.IsOpen());
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "DestIP: 127.0.0.1\r\n");
  // Service is called in a loop because the test itself does the accepting and reading here; no
  // thread does it.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        server.Service();
        return server.Count() == 1;
      },
      std::chrono::seconds(5)));
  // One millisecond short of the preamble time-out the connection must still be there. The next
  // Advance(1) reaches the time-out exactly, so it fires at kPreambleTimeoutMs and not later.
  clock.Advance(DumbConnection::kPreambleTimeoutMs - 1);
  server.Service();
  EXPECT_EQ(server.Count(), 1);
  clock.Advance(1);
  server.Service();
  EXPECT_EQ(server.Count(), 0);
  int end = -1;
  RecvAll(fd, &end);
  EXPECT_EQ(end, 0);
  ::close(fd);
}

TEST(PassThroughServer, BackPressureStopsReadingAtThePipeLimit) {
  // 6 << 20 is 6291456 bytes, far more than one pipe may hold.
  constexpr size_t kBytes = 6 << 20;
  const std::string payload = Pattern(kBytes, 11);
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::string received;
  // Takes nothing until released, then everything.
  TcpServer slow([&](int fd) {
    // The slow server reads nothing until it is released, so everything the program sends backs up
    // inside the service.
    release.wait();
    received = RecvExactly(fd, kBytes);
    SendAll(fd, payload);
  });
  ServiceThread service;
  int fd = Connect(service.port());
  ASSERT_GE(fd, 0);
  std::thread sender([&] { SendAll(fd, Preamble("127.0.0.1", slow.port(), "x") + payload); });
  // Pipe 1 fills up to its limit and stays there.
  auto pipe_size = [&](int direction) {
    uint32_t n = 0;
    service.Inspect([&](PassThroughServer& s) {
      // Per the test's own comments, pipe 1 carries the program's bytes and pipe 2 carries the
      // answer.
      if (!s.connections().empty()) n = s.connections().front()->pipe(direction).Size();
    });
    return n;
  };
  EXPECT_TRUE(kvtest::WaitUntil([&] { return pipe_size(1) >= DumbPipe::kMaxBytes; }, std::chrono::seconds(10)));
  // After the pipe reached its limit the test waits 50 ms more. The pipe may then hold at most one
  // read portion over the limit, which shows the service stopped reading from the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(pipe_size(1), DumbPipe::kMaxBytes + DumbPipe::kReadPortion);
  release_promise.set_value();
  // The sender can finish only once the released server drains pipe 1.
  sender.join();
  // Now the answer: the program reads nothing until pipe 2 is full.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return pipe_size(2) >= DumbPipe::kMaxBytes; }, std::chrono::seconds(10)));
  EXPECT_LT(pipe_size(2), DumbPipe::kMaxBytes + DumbPipe::kReadPortion);
  std::string answer = RecvExactly(fd, kBytes);
  EXPECT_TRUE(answer == payload);
  ::close(fd);
  EXPECT_TRUE(service.WaitCount(0));
  // The server fills `received` before it starts sending. By the time the full answer has been
  // read, that string is complete.
  EXPECT_TRUE(received == payload);
}

TEST(PassThroughServer, AHundredConnectionsAtOnce) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  constexpr int kConnections = 100;
  TcpServer echo(&Echo);
  StandIn standin("127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(standin.port(), 0);
  ServiceThread service(ServerAt(standin.port()));
  for (int dest_port : {echo.port(), 110}) {
    SCOPED_TRACE(dest_port);
    std::atomic<int> good{0};
    std::vector<std::thread> programs;
    std::atomic<bool> all_live{false};
    for (int i = 0; i < kConnections; ++i) {
      programs.emplace_back([&, i] {
        // Each program sends a different length (20000 + i) and a different seed, so answers
        // crossed between connections would fail the comparison.
        const std::string payload = Pattern(20000 + static_cast<size_t>(i), static_cast<uint32_t>(i));
        int fd = Connect(service.port());
        if (fd < 0) return;
        SendAll(fd, Preamble("127.0.0.1", dest_port, "p" + std::to_string(i)));
        // Only the first 1000 bytes go out before the wait. That keeps every connection open until
        // the main thread has seen all 100 in Count.
        SendAll(fd, payload.substr(0, 1000));
        // All connections are live together before any of them ends.
        kvtest::WaitUntil([&] { return all_live.load(); }, std::chrono::seconds(20));
        SendAll(fd, payload.substr(1000));
        ::shutdown(fd, SHUT_WR);
        int end = -1;
        // A connection counts as good only when the whole payload came back and the stream then
        // ended cleanly.
        if (RecvAll(fd, &end) == payload && end == 0) ++good;
        ::close(fd);
      });
    }
    EXPECT_TRUE(kvtest::WaitUntil([&] { return service.Count() == kConnections; }, std::chrono::seconds(20)));
    all_live = true;
    for (auto& t : programs) t.join();
    EXPECT_EQ(good, kConnections);
    EXPECT_TRUE(service.WaitCount(0));
  }
}

TEST(PassThroughServer, TheLogShowsTheServersBytesButNotTheProgramsLogin) {
  // All log levels are switched on, so the service writes its traces to the log file for this
  // test.
  kvtest::KvRootScope root;
  LogSettings settings;
  settings.enabled = true;
  settings.levels.fill(true);
  Log::Get().Configure(settings);
  ASSERT_TRUE(Log::Get().Open());
  {
    // The server greets first, then reads until the program's end of stream, then says goodbye.
    // This gives the log bytes from both sides.
    TcpServer pop([](int fd) {
      SendAll(fd, "+OK ready\r\n");
      RecvAll(fd);
      SendAll(fd, "+OK bye\r\n");
    });
    // The inner scope destroys the service and the server before the log is flushed and read.
    ServiceThread service;
    Exchange x = RunExchange(service.port(), Preamble("127.0.0.1", pop.port(), "mail"),
                             "USER bob\r\nPASS hunter2\r\nQUIT\r\n");
    EXPECT_EQ(x.answer, "+OK ready\r\n+OK bye\r\n");
    EXPECT_TRUE(service.WaitCount(0));
  }
  Log::Get().Flush();
  std::string log = ReadFile(Log::FilePath(0));
  Log::Get().Close();
  // Logging is reset to the default settings so that later tests do not write to the log.
  Log::Get().Configure(LogSettings{});
  EXPECT_NE(log.find("AcceptDumbSocket(): accepted socket="), std::string::npos);
  EXPECT_NE(log.find("+OK ready"), std::string::npos);
  EXPECT_NE(log.find("bytes of the program>"), std::string::npos);
  EXPECT_NE(log.find("doFinish(dt"), std::string::npos);
  // "hunter2" is the password line the program sent. The log may show that the program sent bytes,
  // but not those bytes.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(PassThroughServer, AHeldPortLeavesTheServiceClosedAndSaysSo) {
  // Holds a loopback port open, so the service's Open on the same port cannot listen.
  auto held = kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
  ASSERT_TRUE(held);
  auto at = kv::net::LocalEndpoint(*held);
  ASSERT_TRUE(at);
  PassThroughServer server;
  std::vector<std::string> notices;
  server.Open(at->port, [&](const char* text) { notices.push_back(text); });
  EXPECT_FALSE(server.IsOpen());
  // Exactly one notice is expected, with this exact text.
  EXPECT_EQ(notices, std::vector<std::string>{"discord in #0"});
  server.Service();
  std::vector<kv::net::PollEntry> waits;
  server.AddWaits(waits);
  // A closed service asks for no waits and takes no connections.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(server.Count(), 0);
  (void)kv::net::Close(*held);
}

TEST(PassThroughServer, ADestinationThatLeavesEndsTheConnectionAfterItsLastBytes) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  const std::string goodbye = "-ERR going away\r\n" + Pattern(50000, 9);
  // The handler sends its goodbye and returns, and TcpServer then closes the socket. That close is
  // the destination's end of stream.
  TcpServer leaving([&](int fd) { SendAll(fd, goodbye); });
  StandIn standin("127.0.0.1:" + std::to_string(leaving.port()));
  ASSERT_NE(standin.port(), 0);
  ServiceThread service(ServerAt(standin.port()));
  for (int dest_port : {leaving.port(), 110}) {
    SCOPED_TRACE(dest_port);
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Preamble("127.0.0.1", dest_port, "news")));
    // The program never ends its side; the destination's end ends the connection.
    int end = -1;
    std::string got = RecvAll(fd, &end);
    EXPECT_EQ(end, 0);
    // Every byte of the 50000-byte goodbye must arrive before the clean end.
    EXPECT_TRUE(got == goodbye) << got.size();
    EXPECT_TRUE(service.WaitCount(0));
    ::close(fd);
  }
}

// A preamble that names the relay's own port would connect the relay to itself: the
// connection is closed at once instead.
TEST(PassThroughServer, ADestinationThatIsTheRelayItselfIsClosedAtOnce) {
  ServiceThread service;
  // These three addresses all name this host, and with the service's own port each one would loop
  // back into the relay.
  for (const char* address : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};  // far below the wait for a preamble that never comes
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A mail program waits for the server's greeting: it sends nothing more.
    SendAll(fd, Preamble(address, service.port(), "x"));
    // If the service waited instead of closing, RecvAll would give up after 5 s with EAGAIN, and
    // the end check would fail.
    int end = -1;
    EXPECT_EQ(RecvAll(fd, &end), "");
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
    ::close(fd);
    EXPECT_TRUE(service.WaitCount(0));
  }
}
