// The host a request goes to is the host that parental control decides on: the real
// proxy program, a store that blocks "localhost", and an origin on 127.0.0.1 that
// counts what reaches it. A request whose absolute address and Host field name
// different hosts, or that carries two Host fields, is refused before it goes anywhere.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// An origin server on 127.0.0.1 that answers every request with one page and keeps
// the request lines it saw.
class CountingOrigin {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port, which is read back with
  // getsockname. If bind or listen fails, port_ stays -1, no thread starts, and the test's
  // ASSERT_GT stops it.
  CountingOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes the accept4 that Serve is blocked in, so Serve returns. The join comes
  // before close, so the descriptor is not closed while the thread still uses it.
  ~CountingOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The vector is copied under the lock because the Serve thread appends to it.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Serves one request per connection. It reads until the end of the header, records the request
  // line, sends a fixed page and closes the connection.
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A client that stops sending makes recv fail after 5 seconds, and what was read so far is
      // recorded.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the request line is kept; if there is no CRLF, substr keeps the whole text.
        seen_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string page = "SITE CONTENT\n";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Origin route, no accelerator.
std::string HostFieldConfig() {
  // This matches the fill test's config except that HandleAdsOverride is 0 and AuthExempt is
  // empty.
  return "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
         "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
         "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// Child: a store for everybody that blocks "localhost" and everything below it.
void WriteBlockListStore() {
  // The store is enabled, with site filtering on, and one policy for all users lists "localhost".
  kv::PControlData d;
  d.Enabled = 1;
  d.SFEnabled = 1;
  d.AllUsers.PolicyType = 1;
  d.AllUsers.Sites = {kvtest::Site("localhost", 1, 1)};
  kvtest::WriteStore(d);
  // The child's exit status is 1 if any of its assertions failed, and the parent expects 0.
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The status code and reason of an answer, without its HTTP version.
std::string Status(const std::string& answer) {
  // Example: "HTTP/1.1 403 Forbidden" gives "403 Forbidden". If the line has no space, npos + 1
  // wraps to 0 and the whole line comes back.
  const std::string line = answer.substr(0, answer.find("\r\n"));
  return line.substr(std::min(line.size(), line.find(' ') + 1));
}

// The same requests run twice, each time against a new proxy: first with the store that blocks
// localhost, then with parental control off.
TEST(HostField, ParentalControlDecidesOnTheHostTheRequestGoesTo) {
  // When this process is the spawned child, it writes the store under its KV_ROOT and exits, so it
  // never reaches the rest of the test.
  if (kvtest::IsChild()) WriteBlockListStore();
  CountingOrigin origin;
  ASSERT_GT(origin.port(), 0);
  const std::string p = std::to_string(origin.port());
  const std::string tail = "User-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
  // The expected results: mismatched hosts and duplicate Host fields get 400 in both modes. Only
  // the cases whose target is localhost, including "u@LocalHost" and the request without a Host
  // field, differ, with 403 when blocked and 200 when open.
  struct Case {
    const char* name;
    std::string request;
    const char* blocked_status;  // with the store that blocks localhost
    const char* open_status;     // without parental control
  } const cases[] = {
      {"blocked host in both", "GET http://localhost:" + p + "/a HTTP/1.1\r\nHost: localhost:" + p + "\r\n",
       "403 Forbidden", "200 OK"},
      {"address blocked, Host field another", "GET http://localhost:" + p + "/b HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n",
       "400 Bad Request", "400 Bad Request"},
      {"Host field blocked, address another", "GET http://127.0.0.1:" + p + "/c HTTP/1.1\r\nHost: localhost:" + p + "\r\n",
       "400 Bad Request", "400 Bad Request"},
      {"Host field without the port", "GET http://127.0.0.1:" + p + "/d HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "200 OK", "200 OK"},
      {"two Host fields", "GET http://127.0.0.1:" + p + "/e HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nhost: localhost:" + p + "\r\n",
       "400 Bad Request", "400 Bad Request"},
      {"two Host fields, origin form", "GET /f HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n",
       "400 Bad Request", "400 Bad Request"},
      {"allowed host", "GET http://127.0.0.1:" + p + "/g HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n",
       "200 OK", "200 OK"},
      {"same host spelt in other cases, a user part", "GET http://u@LocalHost:" + p + "/h HTTP/1.1\r\nHost: localhost:" + p + "\r\n",
       "403 Forbidden", "200 OK"},
      {"no Host field", "GET http://localhost:" + p + "/i HTTP/1.0\r\n", "403 Forbidden", "200 OK"},
  };
  for (bool parental : {true, false}) {
    SCOPED_TRACE(parental ? "store blocks localhost" : "parental control off");
    kvtest::KvClientProcess proxy;
    kvtest::KvClientProcess::Options o;
    o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
    o.initial_parental_store = !parental;
    // The filter is captured so that the spawned child runs this test alone.
    const std::string filter = kvtest::CurrentTestFilter();
    o.prepare = [parental, filter](const fs::path& root) {
      fs::create_directories(root / "data");
      std::string bytes = HostFieldConfig();
      kv::SwapNibbles(bytes.data(), bytes.size());
      std::ofstream(root / "data" / "Cfg.cfg", std::ios::binary) << bytes;
      if (parental) {
        const int pid = kvtest::SpawnSelf(filter, {{"KV_ROOT", root.string()}});
        EXPECT_EQ(kvtest::WaitChild(pid, 60s), 0);
      }
    };
    ASSERT_EQ(proxy.Start(o), "");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The origin's count before the request shows whether this request reached the origin.
      const size_t before = origin.Seen().size();
      const std::string answer = kvtest::ExchangeLoopback(proxy.proxy_port(), c.request + tail);
      const std::string expected = parental ? c.blocked_status : c.open_status;
      EXPECT_EQ(Status(answer), expected) << answer.substr(0, 300);
      const auto seen = origin.Seen();
      // A 200 must add exactly one request at the origin and carry its page. Any other status must
      // leave the origin's count unchanged.
      if (expected == std::string("200 OK")) {
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_NE(answer.find("SITE CONTENT"), std::string::npos);
      } else {
        EXPECT_EQ(seen.size(), before) << "reached the origin: " << seen.back();
        EXPECT_EQ(answer.find("SITE CONTENT"), std::string::npos);
      }
    }
  }
}

}  // namespace
