// Requests for the proxy's own address, through the real proxy with the real
// accelerator service stand-in (which fetches the host its URL names): answered by the
// proxy at once whatever the name, the route or the User-Agent, and never sent on; a
// loop that the stand-in builds back to the proxy ends with the request that started it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccelPeers.h"
#include "tests/support/KvClientProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOwnTestBrowser = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
constexpr const char* kOwnTestPage = "This is the tolvenmarkgate accelerator proxy";

std::string StartOwnTestProxy(kvtest::KvClientProcess& proxy, int accel_port) {
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  o.prepare = [accel_port](const fs::path& root) { routetest::StoreConfig(root.string(), routetest::AcceleratedConfig(accel_port)); };
  return proxy.Start(o);
}

struct OwnTestAnswer {
  int exit_code = -1;
  std::string head;
  std::string body;
};

OwnTestAnswer OwnTestCurl(int proxy_port, const std::string& url, const std::string& agent, const kvtest::TempDir& work) {
  const std::string out = work.str() + "/body", head = work.str() + "/head";
  fs::remove(out);
  fs::remove(head);
  OwnTestAnswer a;
  a.exit_code = routetest::RunShell("curl -s -m 15 -A " + routetest::ShellQuote(agent) + " -x http://127.0.0.1:" +
                                        std::to_string(proxy_port) + " --noproxy '' -D " + routetest::ShellQuote(head) +
                                        " -o " + routetest::ShellQuote(out) + " " + routetest::ShellQuote(url),
                                    30s);
  a.head = routetest::ReadFile(head);
  a.body = routetest::ReadFile(out);
  return a;
}

std::string OwnTestMachineName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

class OwnAddressE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!routetest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_TRUE(fs::exists(kvtest::KvClientProcess::ProgramPath()));
  }
  kvtest::TempDir work_{"own-address-e2e"};
};

}  // namespace

TEST_F(OwnAddressE2e, TheProxysOwnAddressIsAnsweredByTheProxyByEveryNameAndRoute) {
  routetest::AccelServer accel(0);  // fetches what the URL names
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartOwnTestProxy(proxy, accel.port()), "");
  const std::string port = std::to_string(proxy.proxy_port());
  const std::string pass_through = std::to_string(proxy.pass_through_port());
  struct Case {
    std::string url;
    const char* agent;  // a browser's goes to the accelerator, curl's straight on
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/", kOwnTestBrowser},
      {"http://127.0.0.1:" + port + "/", "curl/7.88"},
      {"http://localhost:" + port + "/some/page?x=1", kOwnTestBrowser},
      {"http://LOCALHOST.:" + port + "/", "curl/7.88"},
      {"http://[::1]:" + port + "/", kOwnTestBrowser},
      {"http://127.0.0.2:" + port + "/", kOwnTestBrowser},
      {"http://127.0.0.1:" + pass_through + "/", kOwnTestBrowser},
  };
  if (const std::string machine = OwnTestMachineName(); !machine.empty()) {
    cases.push_back({"http://" + machine + ":" + port + "/", kOwnTestBrowser});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " as " + c.agent);
    const auto start = std::chrono::steady_clock::now();
    const OwnTestAnswer a = OwnTestCurl(proxy.proxy_port(), c.url, c.agent, work_);
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK", 0), 0u) << a.head;
    EXPECT_NE(a.body.find(kOwnTestPage), std::string::npos) << a.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "answered at once";
  }
  EXPECT_TRUE(accel.Field("url").empty()) << "nothing went to the accelerator";
}

TEST_F(OwnAddressE2e, ALoopThroughTheAcceleratorEndsWithTheRequestThatStartedIt) {
  // The stand-in fetches every request from the proxy itself: each request would come
  // back to the proxy, be sent to the stand-in again, and so on.
  const int accel_port = kvtest::FreeTcpPort();
  ASSERT_GT(accel_port, 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartOwnTestProxy(proxy, accel_port), "");
  const int proxy_port = proxy.proxy_port();
  routetest::AccelServer accel(proxy_port, {"--port", std::to_string(accel_port)});
  ASSERT_EQ(accel.port(), accel_port);
  const auto start = std::chrono::steady_clock::now();
  const OwnTestAnswer a = OwnTestCurl(proxy_port, "http://site.test/page.html", kOwnTestBrowser, work_);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.head.rfind("HTTP/1.1 508 Loop Detected", 0), 0u) << a.head;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // One round through the stand-in, and no more after the answer.
  EXPECT_EQ(accel.Field("url").size(), 1u);
  ::usleep(500 * 1000);
  EXPECT_EQ(accel.Field("url").size(), 1u) << "no request outlives the one that started it";
}
