// The proxy's web fetches run in child processes of its own program: it fetches and
// applies its configuration, yet libcurl and the TLS stack under it never load into it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stored files' swap, written here apart from the product's.
std::string Unswap(std::string s) {
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
  }
  return s;
}

// A proxy that fetches its configuration from the download point.
std::string StartFetching(kvtest::KvClientProcess& proxy, const kvtest::DownloadPoint& point) {
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = point.Url("/cfg.html?id=1");
  o.env["KV_NET_STATE"] = "lan";
  return proxy.Start(o);
}

TEST(WebTransferE2e, ConfigurationIsFetchedWhileLibcurlStaysOutOfTheProxy) {
  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  const std::string config =
      "[legacy]\r\n"
      "Authorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
      "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
      "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
      "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\n"
      "DenialUrl=\"\"\r\nReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"next token\"\r\n"
      "[Miscellaneous]\r\nSpDbUrl=\"" + point.Url("/db.def") + "\"\r\nSpDbVersion=7\r\n"
      "[Interaction]\r\nMenuIcon=\"" + point.Url("/menu.ico") + "\"\r\n";
  point.Put("cfg.html", config);
  point.Put("db.def", "-version-|7||\r\n");
  point.Put("menu.ico", "ICON");

  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartFetching(proxy, point), "");
  const auto data = proxy.root() / "data";
  // Stored once the configuration and everything it names came and were applied.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        return Unswap(ReadFile(data / "Cfg.cfg")) == config &&
               Unswap(ReadFile(data / "db.def")) == "-version-|7||\r\n" &&
               ReadFile(data / "menuicon" / "icon") == "ICON";
      },
      30s))
      << proxy.LogText();
  EXPECT_NE(proxy.LogText().find("ConfigureFromWeb() OK"), std::string::npos);
  auto requests = point.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[0].find("\"User-Agent\": \"KelvarionClient\""), std::string::npos) << requests[0];

  const std::string maps = ReadFile("/proc/" + std::to_string(proxy.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libcurl", "libcrypto", "libssl", "libgnutls", "libnghttp2"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in the proxy";
  }
  EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
}

// A configuration with some keys only, LF line ends as hand-written files have: it is
// taken (the missing keys keep their defaults, and the log names them) and the spyware
// database it names is fetched after it.
TEST(WebTransferE2e, APartialConfigurationIsTakenAndItsDatabaseFollows) {
  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  const std::string config = "[legacy]\nPort=3128\n[Miscellaneous]\nSpDbUrl=\"" + point.Url("/db.def") +
                             "\"\nSpDbVersion=3\n";
  point.Put("cfg.html", config);
  point.Put("db.def", "-version-|3||\r\n");

  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartFetching(proxy, point), "");
  const auto data = proxy.root() / "data";
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] { return Unswap(ReadFile(data / "Cfg.cfg")) == config && Unswap(ReadFile(data / "db.def")) == "-version-|3||\r\n"; },
      30s))
      << proxy.LogText();
  const std::string log = proxy.LogText();
  EXPECT_NE(log.find("ConfigureFromWeb() OK"), std::string::npos) << log;
  EXPECT_EQ(log.find("ConfigureFromWeb() failed"), std::string::npos) << log;
  const size_t lacks = log.find("the configuration lacks");
  ASSERT_NE(lacks, std::string::npos) << log;
  const std::string line = log.substr(lacks, log.find('\n', lacks) - lacks);
  for (const char* key : {"Authorization", "Proxy0", "Mu", "[Interaction]"}) EXPECT_NE(line.find(key), std::string::npos) << line;
  for (const char* key : {" Port", "SpDbUrl", "SpDbVersion"}) EXPECT_EQ(line.find(key), std::string::npos) << line;
  EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
}

}  // namespace
