#include "kvrclnt/WebFetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kvrclnt/CurlLibrary.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

using kv::WebFetch;
using Outcome = WebFetch::Outcome;

// The fetch workers of the last test are waited for before the process ends, as the
// library's shutdown does in the product.
class FetchWorkersEnd : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(WebFetch::Stop(std::chrono::seconds(10))); }
};
const auto* const kFetchWorkersEnd = ::testing::AddGlobalTestEnvironment(new FetchWorkersEnd);

// Environment variables set for one test, then restored.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Every fetch test runs twice: transfers in this process, and in child processes of
// the transfer program.
class WebFetchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!point_.ok()) GTEST_SKIP() << "python3 download point did not start";
    WebFetch::UseTransferProcess(GetParam() ? KV_TRANSFER_CHILD : "");
  }
  void TearDown() override { WebFetch::UseTransferProcess(""); }
  kvtest::DownloadPoint point_;
};
INSTANTIATE_TEST_SUITE_P(Transfers, WebFetchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "InChildProcess" : "InProcess");
                         });

TEST_P(WebFetchTest, PageOutcomes) {
  point_.Put("page.txt", "hello page");
  point_.Put("empty.txt", "");
  point_.Put("full.txt", std::string(WebFetch::kMaxPageBytes, 'x'));
  struct Case {
    const char* name;
    const char* script;  // modes of /page.txt
    const char* path;
    Outcome outcome;
    long status;
    size_t length;
  };
  const Case cases[] = {
      {"ok", "[]", "/page.txt", Outcome::kOk, 200, 10},
      {"empty 200", "[]", "/empty.txt", Outcome::kOk, 200, 0},
      {"exactly the limit", "[]", "/full.txt", Outcome::kOk, 200, WebFetch::kMaxPageBytes},
      {"missing file", "[]", "/nothing.txt", Outcome::kHttpError, 404, 0},
      {"scripted 404", "[\"404\"]", "/page.txt", Outcome::kHttpError, 404, 0},
      {"scripted 500", "[\"500\"]", "/page.txt", Outcome::kHttpError, 500, 0},
      {"truncated body", "[\"truncated\"]", "/page.txt", Outcome::kTransport, 200, 0},
      {"one byte past the limit", "[\"large:65537\"]", "/page.txt", Outcome::kTooLarge, 200, 0},
      {"large body", "[\"large:700000\"]", "/page.txt", Outcome::kTooLarge, 200, 0},
      {"slow but in time", "[\"slow:300\"]", "/page.txt", Outcome::kOk, 200, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    point_.Script(std::string("{\"/page.txt\": ") + c.script + "}");
    WebFetch::Page p = WebFetch::FetchPage(point_.Url(c.path) + "?mu=init");
    EXPECT_EQ(p.outcome, c.outcome) << WebFetch::OutcomeName(p.outcome);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body.size(), c.length);
  }
}

TEST_P(WebFetchTest, CallerGivesUpAfterItsWait) {
  point_.Put("page.txt", "late");
  point_.Script("{\"/page.txt\": [\"hang\"]}");
  auto t0 = std::chrono::steady_clock::now();
  WebFetch::Page p = WebFetch::FetchPage(point_.Url("/page.txt"), std::nullopt, std::chrono::milliseconds(300));
  EXPECT_EQ(p.outcome, Outcome::kTimedOut);
  // Back before the library's own wait would have ended, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, WebFetch::kPageWait);
  // The next fetch works while the first worker still waits on its server. The first
  // request may reach the server after its caller gave up (a transfer program slow to
  // start): the next is sent once it is there, or it would be the one held.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !point_.Requests().empty(); }, kvtest::kPeerWait));
  EXPECT_EQ(WebFetch::FetchPage(point_.Url("/page.txt"), std::nullopt, kvtest::kPeerWait).outcome, Outcome::kOk);
}

TEST_P(WebFetchTest, UnreachableServerFails) {
  int port = kvtest::FreeTcpPort();
  WebFetch::Page p = WebFetch::FetchPage("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_EQ(p.outcome, Outcome::kTransport);
  EXPECT_EQ(WebFetch::FetchPage("ftp://127.0.0.1/x").outcome, Outcome::kTransport);
  EXPECT_EQ(WebFetch::FetchPage("not a url").outcome, Outcome::kTransport);
}

TEST_P(WebFetchTest, EnvironmentProxyIsNotUsed) {
  point_.Put("page.txt", "direct");
  int dead = kvtest::FreeTcpPort();
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  ScopedEnv a("http_proxy", proxy), b("HTTPS_PROXY", proxy), c("ALL_PROXY", proxy);
  WebFetch::Page p = WebFetch::FetchPage(point_.Url("/page.txt"));
  EXPECT_EQ(p.outcome, Outcome::kOk);
  EXPECT_EQ(p.body, "direct");
  auto requests = point_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("\"User-Agent\": \"KelvarionClient\""), std::string::npos) << requests.back();
}

TEST_P(WebFetchTest, ConditionalFetch) {
  point_.Put("icon.ico", "ICON");
  struct stat st {};
  ASSERT_EQ(stat((point_.Root() / "icon.ico").c_str(), &st), 0);
  int64_t file_ms = static_cast<int64_t>(st.st_mtime) * 1000;

  WebFetch::Page newer = WebFetch::FetchPage(point_.Url("/icon.ico"), file_ms + 5000);
  EXPECT_EQ(newer.outcome, Outcome::kNotModified);
  EXPECT_TRUE(newer.body.empty());
  WebFetch::Page older = WebFetch::FetchPage(point_.Url("/icon.ico"), file_ms - 86400000);
  EXPECT_EQ(older.outcome, Outcome::kOk);
  EXPECT_EQ(older.body, "ICON");
  auto requests = point_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].find("If-Modified-Since"), std::string::npos);
}

TEST(WebFetchFormat, IfModifiedSinceIsUtc) {
  // 2005-06-15 12:00:00 UTC was a Wednesday.
  EXPECT_EQ(WebFetch::IfModifiedSinceLine(kv::ManualClock::kDefaultCalendarMs),
            "If-Modified-Since: Wed, 15 Jun 2005 12:00:00 GMT");
}

// What the library's functions are taken from: all of them or nothing.
TEST(CurlLibraryLoad, AllFunctionsOrNothing) {
  struct Case {
    const char* soname;
    bool loads;
  };
  const Case cases[] = {
      {"libkv-no-such-library.so.9", false},
      {"libm.so.6", false},  // loads, but has none of curl's functions
      {kv::CurlLibrary::kSoname, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    std::optional<kv::CurlLibrary> lib = kv::CurlLibrary::Load(c.soname);
    ASSERT_EQ(lib.has_value(), c.loads);
    if (!lib) continue;
    EXPECT_TRUE(lib->global_init && lib->global_cleanup && lib->easy_init && lib->easy_setopt &&
                lib->easy_perform && lib->easy_getinfo && lib->easy_cleanup && lib->slist_append &&
                lib->slist_free_all);
  }
}

TEST_P(WebFetchTest, DownloadReplacesOnlyOnCompleteSuccess) {
  kvtest::TempDir dest_dir("kvdest");
  auto dest = dest_dir.path() / "file.bin";
  std::string big(300000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  point_.Put("file.bin", big);

  struct Case {
    const char* name;
    const char* script;
    uint64_t cap;
    bool replaced;
  };
  const Case cases[] = {
      {"404", "[\"404\"]", WebFetch::kMaxDownloadBytes, false},
      {"500", "[\"500\"]", WebFetch::kMaxDownloadBytes, false},
      {"truncated", "[\"truncated\"]", WebFetch::kMaxDownloadBytes, false},
      {"over its cap", "[]", 299999, false},
      {"ok", "[]", WebFetch::kMaxDownloadBytes, true},
      {"exactly its cap", "[]", 300000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream f(dest, std::ios::binary | std::ios::trunc); f << "old"; }
    ::chmod(dest.c_str(), 0640);
    point_.Script(std::string("{\"/file.bin\": ") + c.script + "}");
    std::error_code ec = WebFetch::DownloadFile(point_.Url("/file.bin"), dest, c.cap);
    EXPECT_EQ(!ec, c.replaced) << ec.message();
    if (!c.replaced && c.cap < big.size()) { EXPECT_EQ(ec, std::errc::file_too_large); }
    EXPECT_EQ(kvtest::ReadFileText(dest), c.replaced ? big : "old");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's mode
    // The temporary file lay beside it (renamed, not copied) and is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest_dir.path()), {}), 1) << "temporary file left";
  }
  // Antivirus files have a cap of their own.
  kvtest::KvRootScope root;
  EXPECT_EQ(WebFetch::DownloadCapFor(kv::DataFolder() / "Av" / "daily.cvd"), WebFetch::kMaxAvFileBytes);
  EXPECT_EQ(WebFetch::DownloadCapFor(dest), WebFetch::kMaxDownloadBytes);
}

TEST_P(WebFetchTest, ConcurrentDownloadsKeepApart) {
  kvtest::TempDir dest_dir("kvdest");
  constexpr int kCount = 4;
  for (int i = 0; i < kCount; ++i) point_.Put("f" + std::to_string(i), std::string(50000 + i, char('a' + i)));
  std::vector<std::thread> threads;
  std::vector<std::error_code> results(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      results[i] = WebFetch::DownloadFile(point_.Url("/f" + std::to_string(i)),
                                          dest_dir.path() / ("f" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i]);
    EXPECT_EQ(kvtest::ReadFileText(dest_dir.path() / ("f" + std::to_string(i))), std::string(50000 + i, char('a' + i)));
  }
}

// A stop of the library ends the transfers in progress at once and waits for the
// workers, so that a process that ends next does not end under them; then fetches run
// again.
TEST_P(WebFetchTest, StopEndsTransfersInProgressAndWaitsForTheirWorkers) {
  kvtest::TempDir dest_dir("kvdest");
  auto dest = dest_dir.path() / "file.bin";
  { std::ofstream f(dest, std::ios::binary | std::ios::trunc); f << "old"; }
  point_.Put("page.txt", "page");
  point_.Put("file.bin", "new");
  point_.Script("{\"/page.txt\": [\"hang\"], \"/file.bin\": [\"hang\"]}");
  WebFetch::Page page;
  std::thread caller([&] { page = WebFetch::FetchPage(point_.Url("/page.txt"), std::nullopt, std::chrono::minutes(2)); });
  std::atomic<bool> done{false};
  ASSERT_TRUE(WebFetch::DownloadFileAsync(point_.Url("/file.bin"), dest, [&] { done = true; }));
  // Both requests are at the server, which never answers them.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return point_.Requests().size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_GE(WebFetch::LiveWorkers(), 2);
  EXPECT_FALSE(done);
  // Far longer than the transfers need to end; without the stop they would hang on.
  EXPECT_TRUE(WebFetch::Stop(std::chrono::seconds(30)));
  caller.join();
  EXPECT_EQ(WebFetch::LiveWorkers(), 0);
  EXPECT_EQ(page.outcome, Outcome::kTransport);
  EXPECT_TRUE(done);
  EXPECT_EQ(kvtest::ReadFileText(dest), "old");
  // The library runs again, libcurl set up anew.
  WebFetch::Page again = WebFetch::FetchPage(point_.Url("/page.txt"));
  EXPECT_EQ(again.outcome, Outcome::kOk);
  EXPECT_EQ(again.body, "page");
  EXPECT_FALSE(WebFetch::DownloadFile(point_.Url("/file.bin"), dest));
  EXPECT_EQ(kvtest::ReadFileText(dest), "new");
  EXPECT_TRUE(WebFetch::Stop());
}

}  // namespace

namespace {

TEST_P(WebFetchTest, UnwritableDestinationIsTriedFiveTimes) {
  point_.Put("file.bin", "data");
  kvtest::TempDir dir("kvdest");
  kv::ManualClock clock(5000);
  kv::ScopedClock use(clock);
  // A folder in the destination's place: the finished file cannot be renamed over it.
  std::filesystem::create_directories(dir.path() / "file.bin" / "inside");
  std::error_code ec = WebFetch::DownloadFile(point_.Url("/file.bin"), dir.path() / "file.bin");
  EXPECT_TRUE(ec);
  EXPECT_EQ(clock.MonotonicMs(), 5000u + WebFetch::kCopyAttempts * WebFetch::kCopyPauseMs);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "file.bin" / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
  // Without the destination's folder there is nowhere to download to: it fails at once.
  ec = WebFetch::DownloadFile(point_.Url("/file.bin"), dir.path() / "no-such-folder" / "file.bin");
  EXPECT_TRUE(ec);
  EXPECT_EQ(clock.MonotonicMs(), 5000u + WebFetch::kCopyAttempts * WebFetch::kCopyPauseMs);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

}  // namespace
