// Shift+F7 in a browser window with the add-in, against the real proxy program: the
// proxy takes the request, clears it, and its next fetch of the page carries none of
// the browser's validators to the origin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/addin/AddinFixture.h"
#include "tests/relay/RelayPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

using namespace std::chrono_literals;

namespace {

TEST(AddinProxyRefreshTest, ShiftF7MakesTheProxyFetchThePageWithoutValidators) {
  if (!relaytest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
  relaytest::PythonOrigin origin;
  ASSERT_TRUE(origin.ok()) << "the Python origin did not start";
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  ASSERT_EQ(proxy.Start(o), "");
  kvtest::TempDir work("addin-proxy-refresh");

  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/modified";
  const std::string validator = "-H 'If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT'";
  // Without a refresh request the browser's validator reaches the origin.
  EXPECT_EQ(relaytest::Curl(validator, url, proxy.proxy_port(), work.str()).status, "304");

  proxy.WithRoot([&] {
    ASSERT_EQ(addintest::RegisterAddin(), kv::S_OK);
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    auto result =
        kvhost::RunScript(browsers, "open; navigate " + url + "; shift on; key 118; shift off; expect Refresh2 3");
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
    browsers.CloseAll();
  });
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] { return proxy.LogText().find("CheckHandsoffUrl: " + url) != std::string::npos; }, 10s))
      << proxy.LogText();
  // The proxy clears both values once it has taken the request.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        return proxy.WithRoot([&] {
          auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kv::ProductKeyPath());
          return key && !key->GetDword("Refresh") && !key->GetString("RefreshUrl");
        });
      },
      10s));

  const auto after = relaytest::Curl(validator, url, proxy.proxy_port(), work.str());
  EXPECT_EQ(after.status, "200");
  EXPECT_EQ(after.body, "modified body\n");
}

}  // namespace
