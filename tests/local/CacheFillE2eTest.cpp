// The proxy program fills the URL cache with what it delivers, and later answers a
// conditional request whose validator names the stored copy itself, "304 Not
// Modified KvC", without asking the origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "LocalOrigin.h"
#include "cache/CacheStore.h"
#include "common/SwapNibbles.h"
#include "system/HttpDate.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Sent as curl's -A on every request, so every request here carries the same MSIE 6 agent that the
// cache answers require.
constexpr const char* kMsieAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// The origin route only; cache answers on.
std::string FillConfig() {
  // The [legacy] section includes HandleCache=1. prepare writes this text to data/Cfg.cfg after
  // passing it through kv::SwapNibbles.
  return "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=2\r\nPort=3128\r\n"
         "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
         "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"exempt.test\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// curl through the proxy; the answer's header and body land in files.
int Curl(int proxy_port, const std::string& url, const std::string& extra, const fs::path& out) {
  const std::string cmd = "curl -s -m 20 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxy_port) +
                          " -A '" + kMsieAgent + "' " + extra + " -D " + (out.string() + ".head") + " -o " + out.string() +
                          " '" + url + "'";
  // The result is std::system's status, which is 0 only when curl exited with 0.
  return std::system(cmd.c_str());
}

}  // namespace

TEST(CacheFillE2e, DeliveredAnswerIsStoredAndAnswersTheBrowsersOwnValidator) {
  // Both the curl client and the Python-based origin are needed, so the test is skipped rather
  // than failed when either is absent.
  if (std::system("command -v curl > /dev/null") != 0) GTEST_SKIP() << "curl is missing";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  localtest::Origin origin;
  ASSERT_GT(origin.port(), 0) << "Python's http.server did not start";
  kvtest::TempDir work("local-fill");
  // A script, stable for ten days.
  const std::string body(6000, 'j');
  const fs::path file = origin.dir() / "lib.js";
  std::ofstream(file, std::ios::binary) << body;
  // The file's time is set 240 hours back, so the origin reports a Last-Modified ten days old.
  // That gives the stored copy a long stability.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(240));

  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  // prepare receives the proxy's root and writes the config there.
  o.prepare = [](const fs::path& root) {
    fs::create_directories(root / "data");
    std::string bytes = FillConfig();
    kv::SwapNibbles(bytes.data(), bytes.size());
    std::ofstream(root / "data" / "Cfg.cfg", std::ios::binary) << bytes;
  };
  ASSERT_EQ(proxy.Start(o), "");
  const std::string url = origin.Url("/lib.js");
  ASSERT_EQ(Curl(proxy.proxy_port(), url, "-H 'Accept: */*'", work.path() / "first"), 0);
  EXPECT_EQ(kvtest::ReadFileText(work.path() / "first"), body);
  const std::string head = kvtest::ReadFileText(work.path() / "first.head");
  const size_t lm = head.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << head;
  // The offset 15 is the length of "Last-Modified: ", and the value runs up to the next '\r'.
  const std::string last_modified = head.substr(lm + 15, head.find('\r', lm) - lm - 15);

  // The store in the proxy's data folder holds the delivered body.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        auto store = CacheStore::Open(proxy.root() / "data" / "urlcache.db");
        return store && (*store)->ReadBody(url, body.size() + 1) == body;
      },
      std::chrono::seconds(20)));

  struct Case {
    const char* name;
    std::string validator;
    const char* status_line;
  };
  const Case cases[] = {
      {"browser holds the stored copy", "If-Modified-Since: " + last_modified, "HTTP/1.1 304 Not Modified KvC"},
      {"browser holds an older copy", "If-Modified-Since: " + FormatHttpDate(*ParseHttpDate(last_modified) - 86400000),
       "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work.path() / "again";
    // The previous case's body file is removed before each request; -D rewrites the .head file.
    fs::remove(out);
    ASSERT_EQ(Curl(proxy.proxy_port(), url, "-H 'Accept: */*' -H '" + c.validator + "'", out), 0);
    const std::string h = kvtest::ReadFileText(out.string() + ".head");
    EXPECT_EQ(h.rfind(c.status_line, 0), 0u) << h;
  }
  // The proxy's log must contain "cache entry valid" at least once over the whole run.
  EXPECT_NE(proxy.LogText().find("cache entry valid"), std::string::npos);
}
