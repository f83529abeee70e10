// The proxy program against what a careless configuration, a pipelining or hostile
// browser, a chatty origin or another program throws at it: every request ends with an
// answer, nothing passes the filters unseen, and another program's refresh request
// reaches the server. Real curl, raw loopback sockets and the Python origin.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccelPeers.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/relay/RelayPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string GuardUrl(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// A stored configuration: HandleProxy and the accelerator's first address and port.
std::string Config(int handle_proxy, const std::string& proxy0, int port) {
  return "[legacy]\r\nAuthorization=1\r\nHandleProxy=" + std::to_string(handle_proxy) +
         "\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=" + std::to_string(port) +
         "\r\nCfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1,1\r\nDumbPort=3126\r\nHzip=0\r\n"
         "Proxy0=\"" + proxy0 + "\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// Sends the bytes in one write and reads until the proxy closes (at most 15 s).
std::string Exchange(int proxy_port, const std::string& bytes) {
  const int fd = kvtest::ConnectLoopback(proxy_port, 5000ms);
  if (fd < 0) return "no connection";
  std::string got;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (int waited = 0; waited < 150; ++waited) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Requests go to the accelerator server only for browsers.
constexpr const char* kBrowserAgent = "-A 'Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0'";

int CountOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ProxyGuardsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relaytest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_TRUE(origin_.ok()) << "the Python origin did not start";
  }
  // Starts the proxy, with a stored configuration when one is given.
  std::string StartProxy(const std::string& config = "") {
    kvtest::KvClientProcess::Options o;
    o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
    o.prepare = [config](const fs::path& root) {
      if (config.empty()) return;
      fs::create_directories(root / "data");
      std::string bytes = config;
      for (char& c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
      }
      std::ofstream(root / "data" / "Cfg.cfg", std::ios::binary) << bytes;
    };
    return proxy_.Start(o);
  }

  relaytest::PythonOrigin origin_;
  kvtest::KvClientProcess proxy_;
  kvtest::TempDir work_{"proxy-guards"};
};

}  // namespace

TEST_F(ProxyGuardsE2e, WithoutAnAcceleratorAddressRequestsGoToTheOrigin) {
  // HandleProxy 1 sends every request to the accelerator server, but none is known
  // (as before the first configuration arrives).
  ASSERT_EQ(StartProxy(Config(1, "0.0.0.0", 3128)), "");
  const auto r =
      relaytest::Curl(kBrowserAgent, GuardUrl(origin_.port(), "/file/1000"), proxy_.proxy_port(), work_.str(), 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_NE(proxy_.LogText().find("has no upstream address"), std::string::npos);
}

TEST_F(ProxyGuardsE2e, BytesAfterACompleteRequestAreNeitherSentOnNorAnswered) {
  ASSERT_EQ(StartProxy(), "");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin_.port()) + "\r\n";
  const std::string smuggled = "GET " + GuardUrl(origin_.port(), "/stats") + " HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string body;  // what the first request's answer carries
  };
  const Case cases[] = {
      {"a GET", "GET " + GuardUrl(origin_.port(), "/file/10") + " HTTP/1.1\r\n" + host + "\r\n", std::string()},
      {"a POST with its body", "POST " + GuardUrl(origin_.port(), "/echo") + " HTTP/1.1\r\n" + host +
                                   "Content-Length: 5\r\n\r\nhello",
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Exchange(proxy_.proxy_port(), c.first + smuggled);
    EXPECT_EQ(CountOccurrences(got, "HTTP/1."), 1) << got;
    EXPECT_EQ(got.find("\"connections\""), std::string::npos) << got;
    if (!c.body.empty()) { EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got; }
  }
  // The origin saw no request for the smuggled path but this one.
  const auto stats = relaytest::Curl("", GuardUrl(origin_.port(), "/stats"), 0, work_.str());
  EXPECT_NE(stats.body.find("\"GET /stats\": 1}"), std::string::npos) << stats.body;
  EXPECT_NE(proxy_.LogText().find("bytes after the request dropped"), std::string::npos);
}

TEST_F(ProxyGuardsE2e, InterimAnswersAreCountedPerResponseHoweverTheyArrive) {
  ASSERT_EQ(StartProxy(), "");
  auto first_line = [&](const std::string& path) {
    const std::string got = Exchange(proxy_.proxy_port(), "GET " + GuardUrl(origin_.port(), path) +
                                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return got.substr(0, got.find("\r\n"));
  };
  // A few interim answers are skipped, one read or many.
  EXPECT_EQ(first_line("/interim/3"), "HTTP/1.1 200 OK");
  EXPECT_EQ(first_line("/interim/3?split=1"), "HTTP/1.1 200 OK");
  // Past the cap the next one is the answer, whichever way TCP cut the bytes.
  const std::string whole = first_line("/interim/20");
  const std::string split = first_line("/interim/20?split=1");
  EXPECT_EQ(whole, split);
  // The rest of such an answer is never taken for the next request's answer.
  EXPECT_EQ(first_line("/interim/3"), "HTTP/1.1 200 OK");
}

TEST_F(ProxyGuardsE2e, ARefreshAnotherProgramAskedForGetsTheFullAnswer) {
  ASSERT_EQ(StartProxy(), "");
  const std::string url = GuardUrl(origin_.port(), "/etag");
  const std::string validator = "-H 'If-None-Match: \"v1\"'";
  const auto before = relaytest::Curl(validator, url, proxy_.proxy_port(), work_.str());
  EXPECT_EQ(before.status, "304");
  // What the product's other programs do to have a page refreshed.
  proxy_.WithRoot([&] {
    auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kv::ProductKeyPath());
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(key->SetString("RefreshUrl", url));
    EXPECT_FALSE(key->SetDword("Refresh", 1));
  });
  ASSERT_FALSE(proxy_.SetEvent("KelvarionHandsOff"));
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] { return proxy_.LogText().find("CheckHandsoffUrl: " + url) != std::string::npos; }, 10s));
  const auto after = relaytest::Curl(validator, url, proxy_.proxy_port(), work_.str());
  EXPECT_EQ(after.status, "200");
  EXPECT_EQ(after.body, "tagged body\n");
}

TEST_F(ProxyGuardsE2e, AnOriginsCopyOfTheServiceHeadersDoesNotSteerTheProxy) {
  // The origin claims its text is a recompressed image, or that the service could not
  // reach it; the service stand-in passes the origin's other headers on, but not those.
  routetest::AccelServer accel(origin_.port(), {"--mode", "plain"});
  ASSERT_GT(accel.port(), 0);
  ASSERT_EQ(StartProxy(Config(1, "127.0.0.1", accel.port())), "");
  struct Case {
    const char* path;
    const char* status;
    const char* dropped;
  };
  for (const Case& c : {Case{"/ps-sizes", "200", "[\"PS-Sizes\"]"}, Case{"/ps-error", "502", "[\"PS-Error\"]"}}) {
    SCOPED_TRACE(c.path);
    const auto r = relaytest::Curl(kBrowserAgent, GuardUrl(origin_.port(), c.path), proxy_.proxy_port(), work_.str());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "the origin's own words\n");
    EXPECT_EQ(accel.Field("dropped_origin_headers").back(), c.dropped);
  }
}
