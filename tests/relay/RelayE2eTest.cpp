// The proxy program between real clients (curl, wget) and real origins (Python's
// HTTP server, nginx), everything on loopback: what the browser gets through the
// proxy is byte for byte what a direct fetch gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/RelayPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using relaytest::Curl;
using relaytest::CurlResult;
using relaytest::ReadFile;
using relaytest::RunShell;

namespace {

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Peak resident memory of a process (kB), from /proc.
long PeakRssKb(int pid) {
  // Returns -1 when the status file cannot be read or has no VmHWM line, for example when the
  // process has ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The +6 skips "VmHWM:". atol then skips the blanks and stops at the unit, so "VmHWM:   12345
    // kB" gives 12345.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Counts "key": n in the origin's /stats text.
int CountOf(const std::string& stats, const std::string& key) {
  // The search is for the quoted key followed by ": ", and only the first match is used. A missing
  // key gives 0, the same as a real count of 0.
  size_t at = stats.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0;
  // The +4 covers the two quotes, the colon and the space. So for {"connections": 7}, `at` points
  // to the opening quote and 11 + 4 characters later atoi reads 7.
  return std::atoi(stats.c_str() + at + key.size() + 4);
}

// Each test gets its own proxy process, started in SetUp, and its own temporary work folder. The
// Curl outputs are written into that folder.
class RelayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the proxy is started, so a machine without curl starts no process.
    if (!relaytest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_EQ(proxy_.Start(), "");
  }
  void TearDown() override {
    if (proxy_.IsRunning()) {
      // Stop must report exit status 0. A proxy that ended any other way makes the test fail even
      // if every check passed.
      EXPECT_EQ(proxy_.Stop(kvtest::kPeerWait), std::optional<int>(0));
    }
  }
  kvtest::KvClientProcess proxy_;
  kvtest::TempDir work_{"relay-e2e"};
};

}  // namespace

TEST_F(RelayE2e, PythonOriginAnswersMatchDirectFetches) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  const std::string post_file = work_.str() + "/post.bin";
  {
    // The byte at position i is (i * 13) & 0xFF. Since 13 is odd, every run of 256 bytes holds
    // each byte value once, so the body is binary rather than text.
    std::ofstream f(post_file, std::ios::binary);
    for (int i = 0; i < 300000; ++i) f.put(static_cast<char>((i * 13) & 0xFF));
  }
  // The args are pasted unquoted into a shell line. That is why headers carry their own single
  // quotes and POSTFILE stands for the path.
  struct Case {
    const char* name;
    const char* args;
    const char* path;
  } const cases[] = {
      {"empty body", "", "/file/0"},
      {"small body", "", "/file/100"},
      {"one megabyte with Content-Length", "", "/file/1048576"},
      {"chunked, large", "", "/chunked/300000"},
      {"chunked, below the start threshold", "", "/chunked/500"},
      {"ended by the close", "", "/close/200000"},
      {"redirect, not followed", "", "/redirect"},
      {"redirect, followed", "-L", "/redirect"},
      {"validator matches: 304", "-H 'If-None-Match: \"v1\"'", "/etag"},
      {"validator differs: 200", "-H 'If-None-Match: \"v0\"'", "/etag"},
      {"HEAD", "-I", "/file/100"},
      {"HEAD of a chunked answer", "-I", "/chunked/5000"},
      {"not found", "", "/nothing"},
      {"POST with a body", "--data-binary @POSTFILE", "/echo"},
      {"POST chunked... as a plain length", "-H 'Expect:' --data-binary @POSTFILE", "/echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    // The 8 is the length of "POSTFILE". Only the first occurrence is replaced, and each case has
    // at most one.
    if (size_t at = args.find("POSTFILE"); at != std::string::npos) args.replace(at, 8, post_file);
    // A proxy port of 0 makes Curl go straight to the origin. Both runs get the same arguments and
    // the same URL.
    CurlResult direct = Curl(args, Url(origin.port(), c.path), 0, work_.str());
    CurlResult proxied = Curl(args, Url(origin.port(), c.path), proxy_.proxy_port(), work_.str());
    // If the direct fetch fails, the origin is the problem, so ASSERT ends the test there rather
    // than blaming the proxy.
    ASSERT_EQ(direct.exit_code, 0);
    EXPECT_EQ(proxied.exit_code, 0);
    EXPECT_EQ(proxied.status, direct.status);
    // With -I, curl writes the header block into the output file, so the "body" is headers. Both
    // HEAD cases have exactly "-I" as their args.
    if (std::string(c.args) == "-I") continue;  // the headers differ (Connection)
    // The size check gives a readable failure. The == comparison avoids printing megabyte bodies
    // when they differ.
    EXPECT_EQ(proxied.body.size(), direct.body.size());
    EXPECT_TRUE(proxied.body == direct.body);
  }
  EXPECT_TRUE(proxy_.IsRunning());
}

TEST_F(RelayE2e, ConnectionsToTheOriginAreKeptAliveAndReused) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  // The baseline is read directly, not through the proxy. The expected total below therefore
  // counts only what happens after it.
  const int before = CountOf(Curl("", Url(origin.port(), "/stats"), 0, work_.str()).body, "connections");
  for (int i = 0; i < 5; ++i) {
    // Each request is a separate curl process, so every client connection is new. Only the proxy's
    // side toward the origin can be reused.
    CurlResult r = Curl("", Url(origin.port(), "/file/1000"), proxy_.proxy_port(), work_.str());
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.body.size(), 1000u);
  }
  CurlResult stats = Curl("", Url(origin.port(), "/stats"), 0, work_.str());
  // Five requests over one connection, and the direct /stats fetch.
  EXPECT_EQ(CountOf(stats.body, "connections"), before + 2) << stats.body;
}

TEST_F(RelayE2e, AReusedConnectionClosedByTheOriginMakesTheProxySendTheGetAgainOnce) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Two runs: the first opens the origin connection, and the second goes out on it after the
    // origin has dropped it.
    CurlResult r = Curl("", Url(origin.port(), "/once/2000"), proxy_.proxy_port(), work_.str());
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.body.size(), 2000u);
  }
  CurlResult stats = Curl("", Url(origin.port(), "/stats"), 0, work_.str());
  // First GET answered; the second reached the reused connection (dropped) and a new one.
  EXPECT_EQ(CountOf(stats.body, "GET /once/2000"), 3) << stats.body;
  // The test also requires this marker text in the proxy's log.
  EXPECT_NE(proxy_.LogText().find("updateIfNotConnected("), std::string::npos);
}

TEST_F(RelayE2e, NginxFilesAndWgetMatchDirectFetches) {
  if (!relaytest::HasProgram("nginx")) GTEST_SKIP() << "nginx is missing";
  relaytest::NginxOrigin nginx;
  // On failure, nginx's own error log is shown.
  ASSERT_TRUE(nginx.ok()) << ReadFile(nginx.dir().str() + "/error.log");
  // The shell line creates three things: 5,000,000 random bytes, a small page, and a 20000-line
  // text under /gz/, where the configuration turns gzip on. chmod a+rX lets workers running as
  // another user read and enter the folders.
  ASSERT_EQ(RunShell("head -c 5000000 /dev/urandom > " + nginx.root() + "/big.bin && echo '<html>hi</html>' > " +
                         nginx.root() + "/index.html && mkdir -p " + nginx.root() + "/gz && seq 1 20000 > " +
                         nginx.root() + "/gz/list.txt && chmod -R a+rX " + nginx.root(),
                     10s),
            0);
  struct Case {
    const char* name;
    const char* args;
    const char* path;
  } const cases[] = {
      {"page", "", "/index.html"},
      {"five megabytes", "", "/big.bin"},
      {"compressed by the origin (chunked)", "--compressed", "/gz/list.txt"},
      {"a range", "-r 1000-1999", "/big.bin"},
      {"not found", "", "/none.html"},
      {"directory redirect", "", "/gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The range case asks for bytes 1000 to 1999, so both bodies are 1000 bytes. /gz without -L
    // compares the redirect answer itself.
    CurlResult direct = Curl(c.args, Url(nginx.port(), c.path), 0, work_.str());
    CurlResult proxied = Curl(c.args, Url(nginx.port(), c.path), proxy_.proxy_port(), work_.str());
    ASSERT_EQ(direct.exit_code, 0);
    EXPECT_EQ(proxied.exit_code, 0);
    EXPECT_EQ(proxied.status, direct.status);
    EXPECT_EQ(proxied.body.size(), direct.body.size());
    EXPECT_TRUE(proxied.body == direct.body);
  }
  if (relaytest::HasProgram("wget")) {
    const std::string out = work_.str() + "/wget.bin";
    // The proxy is given through -e options. RunShell removes the proxy variables, so this is the
    // only proxy wget sees.
    int rc = RunShell("wget -q -e use_proxy=yes -e http_proxy=127.0.0.1:" + std::to_string(proxy_.proxy_port()) +
                          " -O " + out + " " + Url(nginx.port(), "/big.bin"),
                      30s);
    EXPECT_EQ(rc, 0);
    // The wget output is compared with the file on disk, not with a direct fetch.
    EXPECT_TRUE(ReadFile(out) == ReadFile(nginx.root() + "/big.bin"));
  }
}

TEST_F(RelayE2e, ALargeDownloadKeepsTheProxyMemorySmall) {
  if (!relaytest::HasProgram("nginx")) GTEST_SKIP() << "nginx is missing";
  relaytest::NginxOrigin nginx;
  ASSERT_TRUE(nginx.ok());
  // 52428800 bytes is 50 × 1024 × 1024.
  ASSERT_EQ(RunShell("head -c 52428800 /dev/urandom > " + nginx.root() + "/50m.bin && chmod a+r " + nginx.root() +
                         "/50m.bin",
                     20s),
            0);
  // Warm up, then measure the peak across each download: a fast reader, and one that
  // reads slower than the origin sends (the proxy must not take the difference in).
  (void)Curl("", Url(nginx.port(), "/none"), proxy_.proxy_port(), work_.str());
  struct Case {
    const char* name;
    const char* args;
  } const cases[] = {
      {"fast reader", ""},
      {"reader limited to 40 MB/s", "--limit-rate 40M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // VmHWM is a high-water mark that never drops. So after − before is how far the peak rose
    // during this download. The second case starts from the peak the first one left.
    const long before = PeakRssKb(proxy_.pid());
    ASSERT_GT(before, 0);
    const std::string out = work_.str() + "/50m.out";
    // curl is run directly with a 60 s shell limit, where Curl's default limit would be 30 s.
    int rc = RunShell("curl -s " + std::string(c.args) + " --noproxy '' -x 127.0.0.1:" +
                          std::to_string(proxy_.proxy_port()) + " -o " + out + " " + Url(nginx.port(), "/50m.bin"),
                      60s);
    ASSERT_EQ(rc, 0);
    // cmp compares the files on disk, without reading 50 MB twice into the test process.
    EXPECT_EQ(RunShell("cmp -s " + out + " " + nginx.root() + "/50m.bin", 20s), 0);
    const long after = PeakRssKb(proxy_.pid());
    // 16 × 1024 kB is 16 MB, less than a third of the 50 MB file, so the proxy cannot have held
    // the whole answer.
    EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
  }
}

TEST_F(RelayE2e, ASlowReaderGetsEverythingAndDoesNotHoldOthersUp) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  CurlResult slow;
  std::thread reader([&] {
    // At 400k (409600 bytes/s), 1,200,000 bytes take about 3 s. The five fast fetches below fall
    // within that time. `slow` is written by this thread and read only after join.
    slow = Curl("--limit-rate 400k", Url(origin.port(), "/file/1200000"), proxy_.proxy_port(), work_.str());
  });
  // The delay lets the slow download get under way before the fast ones start.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    // --max-time 5 bounds each fast fetch, so a proxy that served the slow reader first would fail
    // these fetches.
    CurlResult fast = Curl("--max-time 5", Url(origin.port(), "/file/200000"), proxy_.proxy_port(), work_.str());
    EXPECT_EQ(fast.status, "200");
    EXPECT_EQ(fast.body.size(), 200000u);
  }
  reader.join();
  // The direct fetch comes after join, so it does not compete with the slow reader.
  CurlResult direct = Curl("", Url(origin.port(), "/file/1200000"), 0, work_.str());
  EXPECT_EQ(slow.exit_code, 0);
  EXPECT_TRUE(slow.body == direct.body);
}

TEST_F(RelayE2e, SlowOriginPiecesArriveWhole) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  CurlResult direct = Curl("", Url(origin.port(), "/slow/50000"), 0, work_.str());
  // The comparison is against the direct fetch of the same path, not a fixed length.
  CurlResult proxied = Curl("", Url(origin.port(), "/slow/50000"), proxy_.proxy_port(), work_.str());
  EXPECT_EQ(proxied.status, "200");
  EXPECT_TRUE(proxied.body == direct.body);
}

TEST_F(RelayE2e, AConnectToAClosedPortEndsTheBrowserConnectionQuicklyWithABadGatewayPage) {
  // A port the test does not listen on. The connect through the proxy is expected to be refused.
  const int closed = kvtest::FreeTcpPort();
  auto start = std::chrono::steady_clock::now();
  CurlResult r = Curl("--max-time 5", Url(closed, "/"), proxy_.proxy_port(), work_.str());
  auto took = std::chrono::steady_clock::now() - start;
  // Without -f, curl exits with 0 after receiving a 502 answer; the failure shows only in the
  // status.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, "502");
  EXPECT_NE(r.body.find("cannot be reached"), std::string::npos) << r.body;
  // The 1.5 s bound is well under the 5 s --max-time. It checks that the proxy answers the refused
  // connect at once rather than after a wait.
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(proxy_.IsRunning());
  // The proxy goes on serving.
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(Curl("", Url(origin.port(), "/file/10"), proxy_.proxy_port(), work_.str()).status, "200");
}

TEST_F(RelayE2e, ATunnelRequestIsRefusedWith501AndClosed) {
  // -p makes curl ask the proxy for a CONNECT tunnel. Refusing it makes curl fail, so only a
  // non-zero exit is checked here.
  CurlResult r = Curl("-p --max-time 5", "https://127.0.0.1:9/", proxy_.proxy_port(), work_.str());
  EXPECT_NE(r.exit_code, 0);
  const std::string tag = work_.str() + "/connect";
  // The second run writes %{http_connect}, the status of the proxy's answer to CONNECT, into a
  // file. It is read even though curl exits non-zero.
  int rc = RunShell("curl -s --max-time 5 --noproxy '' -x 127.0.0.1:" + std::to_string(proxy_.proxy_port()) +
                        " -p -o /dev/null -w '%{http_connect}' https://127.0.0.1:9/ > " + tag,
                    10s);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(ReadFile(tag), "501");
  EXPECT_TRUE(proxy_.IsRunning());
}

TEST_F(RelayE2e, TwoHundredConcurrentClientsAllGetTheirAnswers) {
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok());
  const int kClients = 200;
  std::string config = work_.str() + "/urls.cfg";
  {
    // Each client gets its own url/output pair in one curl config file. Client i asks for 1000 + i
    // bytes.
    std::ofstream f(config);
    for (int i = 0; i < kClients; ++i) {
      f << "url = \"" << Url(origin.port(), "/file/" + std::to_string(1000 + i)) << "\"\n"
        << "output = \"" << work_.str() << "/c" << i << ".out\"\n";
    }
  }
  // -Z runs the transfers in parallel. --parallel-immediate opens the connections at once, and
  // --parallel-max lets all 200 be in flight together.
  int rc = RunShell("curl -s -Z --parallel-immediate --parallel-max " + std::to_string(kClients) + " --max-time 30 --noproxy '' -x 127.0.0.1:" +
                        std::to_string(proxy_.proxy_port()) + " -K " + config,
                    60s);
  EXPECT_EQ(rc, 0);
  int good = 0;
  for (int i = 0; i < kClients; ++i) {
    std::string body = ReadFile(work_.str() + "/c" + std::to_string(i) + ".out");
    // A size check identifies each answer. For example, c17.out must hold 1017 bytes, so an answer
    // delivered to the wrong client also fails.
    if (body.size() == static_cast<size_t>(1000 + i)) ++good;
  }
  EXPECT_EQ(good, kClients);
}

TEST_F(RelayE2e, ABrowserConnectionThatSendsNoHeaderIsClosedWithoutAnAnswer) {
  struct Case {
    const char* name;
    const char* sent;
  } const cases[] = {
      {"nothing", ""},
      {"half a header", "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = kvtest::ConnectLoopback(proxy_.proxy_port(), 2000ms);
    ASSERT_GE(fd, 0);
    // The "nothing" case sends nothing; its text is empty, so *c.sent is the terminator.
    if (*c.sent) {
      ASSERT_GT(::send(fd, c.sent, std::strlen(c.sent), MSG_NOSIGNAL), 0);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means an orderly close; a negative value with an error other than EAGAIN means a reset.
    // Either way, no answer was sent.
    EXPECT_LE(n, 0) << "no answer is expected";
    // EAGAIN after SO_RCVTIMEO means the 10 s passed with the connection still open.
    EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the proxy kept the connection open";
    ::close(fd);
  }
  EXPECT_TRUE(proxy_.IsRunning());
}
