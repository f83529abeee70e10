// The proxy program between curl (or a redirected program's connection) and Python's
// HTTP server, with the accelerator service stand-in as its accelerator server; the
// proxy learns the stand-in's address from its stored configuration (Cfg.cfg).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AccelPeers.h"
#include "cache/CacheStore.h"
#include "common/Md5Hex.h"
#include "common/SwapNibbles.h"
#include "tests/support/KvClientProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOriginBody = "<html><body>the origin's own page</body></html>\n";
constexpr const char* kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// A stored configuration naming the accelerator server.
std::string Config(int accel_port, const std::string& reliable, int hzip) {
  return "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=" +
         std::to_string(accel_port) +
         "\r\nCfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=" +
         reliable + "\r\nDumbPort=3126\r\nHzip=" + std::to_string(hzip) +
         "\r\nProxy0=\"127.0.0.1\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// Starts the proxy with the configuration stored as the product stores it (and the
// advertisement and host rules when given).
std::string StartProxy(kvtest::KvClientProcess& proxy, const std::string& config, const std::string& rules = "") {
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  o.prepare = [config, rules](const fs::path& root) {
    fs::create_directories(root / "data");
    std::string bytes = config;
    kv::SwapNibbles(bytes.data(), bytes.size());
    std::ofstream(root / "data" / "Cfg.cfg", std::ios::binary) << bytes;
    if (!rules.empty()) std::ofstream(root / "data" / "adrules.txt") << rules;
  };
  return proxy.Start(o);
}

struct Fetch {
  int exit_code = -1;
  std::string body;
};

Fetch Curl(int proxy_port, const std::string& url, const kvtest::TempDir& work) {
  const std::string out = work.str() + "/body";
  fs::remove(out);
  Fetch f;
  f.exit_code = routetest::RunShell("curl -s -m 20 -A " + routetest::ShellQuote(kAgent) + " -x http://127.0.0.1:" +
                                        std::to_string(proxy_port) + " --noproxy '' -o " + routetest::ShellQuote(out) +
                                        " " + routetest::ShellQuote(url),
                                    30s);
  f.body = routetest::ReadFile(out);
  return f;
}

// The status and the page the browser got.
struct Answer {
  std::string status;
  std::string body;
};

Answer CurlAnswer(int proxy_port, const std::string& url, const kvtest::TempDir& work) {
  const std::string out = work.str() + "/body";
  const std::string code = work.str() + "/status";
  fs::remove(out);
  routetest::RunShell("curl -s -m 20 -A " + routetest::ShellQuote(kAgent) + " -x http://127.0.0.1:" +
                          std::to_string(proxy_port) + " --noproxy '' -o " + routetest::ShellQuote(out) +
                          " -w '%{http_code}' " + routetest::ShellQuote(url) + " >" + routetest::ShellQuote(code),
                      30s);
  return {routetest::ReadFile(code), routetest::ReadFile(out)};
}

class RouteE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!routetest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_TRUE(fs::exists(kvtest::KvClientProcess::ProgramPath()));
    ASSERT_GT(origin_.port(), 0) << "Python's http.server did not start";
    std::ofstream(origin_.root() + "/page.html") << kOriginBody;
  }
  routetest::PythonOrigin origin_;
  kvtest::TempDir work_{"route-e2e"};
};

}  // namespace

TEST_F(RouteE2e, BrowserGetsTheOriginsPageThroughTheAcceleratorServer) {
  // The second answer comes chunked with the service's sizes on its last chunk.
  routetest::AccelServer accel(origin_.port(), {"--mode", "plain", "--rule", "match=chunked,mode=chunked"});
  ASSERT_GT(accel.port(), 0);
  std::ofstream(origin_.root() + "/chunked.html") << kOriginBody;
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", 1)), "");
  const std::vector<std::string> urls = {"http://site.test/page.html", "http://site.test/chunked.html"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Fetch f = Curl(proxy.proxy_port(), url, work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.body, kOriginBody);
  }
  auto same = [](const std::string& v) { return std::vector<std::string>{v, v}; };
  EXPECT_EQ(accel.Field("url"), urls);
  EXPECT_EQ(accel.Field("ps_sizes"), (std::vector<std::string>{"null", "2b0"}));
  EXPECT_EQ(accel.Field("pq_version"), same("2rp2j2m2aG"));
  EXPECT_EQ(accel.Field("username"), same("-unknown-"));
  EXPECT_EQ(accel.Field("fpf"), same("null"));
  EXPECT_EQ(accel.Field("framed"), same("true"));
  EXPECT_EQ(accel.Field("errors"), same("[]"));
  EXPECT_EQ(accel.Field("accept_encoding"), same("null"));
  EXPECT_EQ(accel.Field("proxy_connection"), same("keep-alive"));
}

TEST_F(RouteE2e, HostListsOfTheDataFolderChooseTheRoute) {
  routetest::AccelServer accel(origin_.port(), {"--mode", "plain"});
  ASSERT_GT(accel.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/page.html";
  struct Case {
    const char* name;
    const char* rules;
    size_t accelerated;  // requests the service has seen after the case
  };
  const Case cases[] = {
      {"shipped lists", "", 1},
      {"the host listed as direct", "[direct-hosts]\n1 127.0.0.1\n", 1},
      {"another host listed", "[direct-hosts]\n1 elsewhere.test\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvClientProcess proxy;
    ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", 0), c.rules), "");
    Fetch f = Curl(proxy.proxy_port(), url, work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.body, kOriginBody);
    EXPECT_EQ(accel.Field("url").size(), c.accelerated);
  }
}

TEST_F(RouteE2e, ServiceDownSendsRequestsToTheOrigin) {
  // The origin on an address of its own, so that reaching it does not count as
  // reaching the accelerator server.
  routetest::PythonOrigin origin("127.0.0.2");
  ASSERT_GT(origin.port(), 0);
  std::ofstream(origin.root() + "/page.html") << kOriginBody;
  routetest::AccelServer accel(origin.port(), {"--refuse"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", 0)), "");
  const std::string url = "http://127.0.0.2:" + std::to_string(origin.port()) + "/page.html";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Fetch f = Curl(proxy.proxy_port(), url, work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.body, kOriginBody);
  }
  EXPECT_TRUE(accel.Field("url").empty());
  const std::string log = proxy.LogText();
  // Two failed connects of a page request reach the threshold (Reliable 1): later
  // requests skip the accelerator server until its time-out passes.
  EXPECT_NE(log.find("Proxy is bad"), std::string::npos) << log.substr(0, 4000);
}

TEST_F(RouteE2e, AServiceThatClosesWithoutAnsweringIsAFailedConnect) {
  routetest::PythonOrigin origin("127.0.0.2");
  ASSERT_GT(origin.port(), 0);
  std::ofstream(origin.root() + "/page.html") << kOriginBody;
  routetest::AccelServer accel(origin.port(), {"--mode", "plain", "--rule", "match=page.html,fail=close-before-answer"});
  ASSERT_GT(accel.port(), 0);
  const std::string url = "http://127.0.0.2:" + std::to_string(origin.port()) + "/page.html";
  for (int hzip : {0, 1}) {
    SCOPED_TRACE(hzip);
    kvtest::KvClientProcess proxy;
    ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", hzip)), "");
    const size_t seen = accel.Field("url").size();
    Fetch f = Curl(proxy.proxy_port(), url, work_);
    EXPECT_EQ(f.exit_code, 0);
    // Sent again once, then to the origin: the page arrives.
    EXPECT_EQ(f.body, kOriginBody);
    EXPECT_EQ(accel.Field("url").size(), seen + 2);
  }
}

TEST_F(RouteE2e, APageTheServiceCouldNotGetIsExplainedAsWithoutTheService) {
  // The stand-in fetches from the host its URL names, and only from this machine.
  routetest::AccelServer accel(0, {"--mode", "auto"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess accelerated;
  ASSERT_EQ(StartProxy(accelerated, Config(accel.port(), "1,1", 1)), "");
  std::string direct_config = Config(accel.port(), "1,1", 0);
  direct_config.replace(direct_config.find("HandleProxy=2"), 13, "HandleProxy=0");
  kvtest::KvClientProcess direct;
  ASSERT_EQ(StartProxy(direct, direct_config), "");
  // Nothing listens there.
  const std::string refused = "http://127.0.0.1:" + std::to_string(kvtest::FreeTcpPort()) + "/page.html";
  const Answer through_service = CurlAnswer(accelerated.proxy_port(), refused, work_);
  const Answer without_service = CurlAnswer(direct.proxy_port(), refused, work_);
  EXPECT_EQ(through_service.status, "502");
  EXPECT_NE(through_service.body.find("<h1>502 Bad Gateway</h1>"), std::string::npos) << through_service.body;
  EXPECT_NE(through_service.body.find("cannot be reached"), std::string::npos) << through_service.body;
  EXPECT_EQ(through_service.body, without_service.body);
  EXPECT_EQ(through_service.status, without_service.status);
  // A site the service does not fetch.
  const Answer denied = CurlAnswer(accelerated.proxy_port(), "http://site.test/page.html", work_);
  EXPECT_EQ(denied.status, "403");
  EXPECT_NE(denied.body.find("The accelerator service does not fetch pages of site.test."), std::string::npos)
      << denied.body;
  EXPECT_NE(denied.body.find("tolvenmarkgate accelerator proxy"), std::string::npos) << denied.body;
  // Both went to the service, which said why it could not.
  EXPECT_EQ(accel.Field("status"), (std::vector<std::string>{"502", "403"}));
  EXPECT_NE(accelerated.LogText().find("the accelerator server could not get the page (unreachable)"),
            std::string::npos);
}

TEST_F(RouteE2e, RedirectedConnectionReachesTheReportedDestinationOnly) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, Config(9, "1,2", 0)), "");
  const std::string dest = "DestIP: 127.0.0.1\r\nDestPort: " + std::to_string(origin_.port()) + "\r\nSrcExe: wget\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool reaches;
  };
  // The request's own host is a closed port: only the reported destination answers.
  const Case cases[] = {
      {"preamble after the request line", "GET /page.html HTTP/1.1\r\n" + dest + "Host: 127.0.0.1:1\r\n\r\n", true},
      {"the same lines later in the request", "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + dest + "\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = kvtest::ConnectLoopback(proxy.proxy_port(), 5000ms);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(routetest::SendAll(fd, c.request));
    std::string got = routetest::ReadUntilCopies(fd, kOriginBody, 1);
    ::close(fd);
    EXPECT_EQ(got.find(kOriginBody) != std::string::npos, c.reaches) << got.substr(0, 300);
  }
}

TEST_F(RouteE2e, AnOriginOnlyOnIpv6IsReachedOverIpv6) {
  routetest::PythonOrigin origin("::1");
  if (origin.port() <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::ofstream(origin.root() + "/page.html") << kOriginBody;
  // The accelerator server reaches only the IPv4 origin: the page comes from the
  // proxy's own connect to [::1].
  routetest::AccelServer accel(origin_.port(), {"--mode", "plain"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", 0), "[direct-hosts]\n1 [::1]\n"), "");
  const std::string url = "http://[::1]:" + std::to_string(origin.port()) + "/page.html";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Fetch f = Curl(proxy.proxy_port(), url, work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.body, kOriginBody);
  }
  // An IPv6 port where nothing listens is a failed connect, answered by the proxy.
  Fetch refused = Curl(proxy.proxy_port(), "http://[::1]:1/page.html", work_);
  EXPECT_NE(refused.body, kOriginBody);
  EXPECT_TRUE(accel.Field("url").empty());
  const std::string log = proxy.LogText();
  EXPECT_NE(log.find("socket will connect to ::1"), std::string::npos) << log.substr(0, 4000);
}

// A page the proxy has delivered is named to the accelerator server by its MD5 when a
// browser asks for it again, and the answer coded against it arrives whole; another
// program's requests, which go straight to the origin, never read it back. When the
// page changes, the next reference names the new page.
TEST_F(RouteE2e, ARevisitNamesTheDeliveredPageAndDirectRequestsNeverReadItBack) {
  auto page = [](char mark, size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "<p>news item " + std::to_string(i) + " " + mark + "</p>\n";
    return text.substr(0, size);
  };
  const std::string first = page('a', 20000), second = page('b', 24000);
  kvtest::TempDir seed("route-accel-seed");
  std::ofstream(seed.str() + "/first", std::ios::binary) << first;
  routetest::AccelServer accel(origin_.port(), {"--mode", "units", "--seed", seed.str()});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, Config(accel.port(), "1,1", 1)), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/news.html";
  auto fetch = [&](const char* agent) {
    const std::string out = work_.str() + "/news";
    fs::remove(out);
    EXPECT_EQ(routetest::RunShell("curl -s -m 20 -A " + routetest::ShellQuote(agent) + " -x http://127.0.0.1:" +
                                      std::to_string(proxy.proxy_port()) + " --noproxy '' -o " +
                                      routetest::ShellQuote(out) + " " + routetest::ShellQuote(url),
                                  30s),
              0);
    return routetest::ReadFile(out);
  };
  // The proxy's store holds the page of this size (read without marking it used).
  auto stored = [&](size_t size) {
    return kvtest::WaitUntil(
        [&] {
          auto store = CacheStore::Open(proxy.root() / "data" / "urlcache.db");
          if (!store) return false;
          auto info = (*store)->Info(url);
          return info && info->size == size;
        },
        20s);
  };
  auto read_backs = [&] {
    const std::string log = proxy.LogText();
    size_t n = 0;
    for (size_t at = log.find("tryRefCache() on url="); at != std::string::npos; at = log.find("tryRefCache() on url=", at + 1)) ++n;
    return n;
  };
  struct Step {
    const char* name;
    const std::string* origin_page;  // the origin's page before the step
    const char* agent;
    const std::string* reference;  // the page named to the accelerator (nullptr: not accelerated)
    size_t read_backs;             // reference lookups so far
  };
  const Step steps[] = {
      {"another program fetches the page", &first, "curl/7.88", nullptr, 0},
      {"a browser's visit names it", &first, kAgent, &first, 1},
      {"another program fetches the changed page", &second, "curl/7.88", nullptr, 1},
      {"a browser's visit names the changed page", &second, kAgent, &second, 2},
  };
  size_t accelerated = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::ofstream(origin_.root() + "/news.html", std::ios::binary) << *s.origin_page;
    EXPECT_EQ(fetch(s.agent), *s.origin_page);
    EXPECT_EQ(read_backs(), s.read_backs);
    if (s.reference) {
      ++accelerated;
      const auto versions = accel.Field("pq_version");
      ASSERT_EQ(versions.size(), accelerated);
      EXPECT_EQ(versions.back(), "2rp2j2m2aG#" + kv::Md5Hex(*s.reference) + "#");
      EXPECT_EQ(accel.Field("errors").back(), "[]");
    }
    ASSERT_TRUE(stored(s.origin_page->size()));
  }
  // The first page was known to the service: its answer came coded against it.
  const auto references = accel.Field("reference");
  ASSERT_EQ(references.size(), 2u);
  EXPECT_NE(references[0].find("\"found\": true"), std::string::npos) << references[0];
  EXPECT_EQ(accel.Field("ps_sizes").front(), "2r1");
}
