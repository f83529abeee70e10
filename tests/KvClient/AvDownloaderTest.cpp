// The antivirus data download end to end: the downloader in this process, the client
// library's real fetches and checks, the service's download point (tools/) on
// loopback, and the user interface's window receiving the notices. The clock is a
// manual one, so the 3-minute start, the 5-minute retry and the day counts take no time.
#include "Manager/AvDownloader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Manager/ModuleManager.h"
#include "UiReceiver.h"
#include "common/CUiRegistry.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "system/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;

const std::string kKeyPath = std::string("SOFTWARE\\") + kv::ProductId();
constexpr uint64_t kDayMs = 86400ull * 1000;

// A test may leave a fetch of the client library running (it ends on its own once its
// download point is gone). Before the process ends, the library's stop ends the
// fetches and waits for their workers, as the proxy's shutdown does: a worker still in
// the library while the process ends could crash it.
class LibraryFetchesEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    BuiltinClientLibrary().ShutdownKVRCLNT();
    EXPECT_TRUE(LibraryFetchWorkers().WaitIdle(std::chrono::seconds(10)));
  }
};
const auto* const kLibraryFetchesEnd = ::testing::AddGlobalTestEnvironment(new LibraryFetchesEnd);

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class AvDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!point_.ok()) GTEST_SKIP() << "the download point (python3) did not start";
    ASSERT_TRUE(ui_.bound());
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kKeyPath + "\\Av", true));
    fs::create_directories(point_.Root() / "Av");
    fs::create_directories(LocalAv());
  }

  static fs::path LocalAv() { return kv::DataFolder() / "Av"; }
  void PutServer(const std::string& name, const std::string& bytes) { point_.Put("Av/" + name, bytes); }
  void PutLocal(const std::string& name, const std::string& bytes) {
    std::ofstream(LocalAv() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string BaseUrl() const { return point_.Url("/Av"); }

  std::unique_ptr<AvDownloader> MakeDownloader(int32_t interval, int32_t last) {
    auto d = std::make_unique<AvDownloader>(settings_, kKeyPath);
    d->SetBaseUrl(BaseUrl());
    d->SetSchedule(interval, last);
    return d;
  }

  // Polls until the list of the current check has been read.
  void PollUntilListRead(AvDownloader& d) {
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          d.Poll();
          return !d.listing();
        },
        std::chrono::seconds(30)));
  }

  // Polls until the downloads of the current check have ended.
  void PollUntilIdle(AvDownloader& d) {
    d.Poll();
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          d.Poll();
          return !d.downloading();
        },
        std::chrono::seconds(30)));
  }

  // Requests of the download point whose path holds the text.
  size_t RequestsOf(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : point_.Requests()) {
      if (r.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  void ExpectUi(int code, int value) {
    EXPECT_EQ(ui_.Next().value_or("nothing"),
              "KelvarionUiMagic " + std::to_string(code) + " " + std::to_string(value));
  }
  void ExpectNoUi() { EXPECT_EQ(ui_.Next(std::chrono::milliseconds(50)).value_or("nothing"), "nothing"); }

  static uint32_t StoredDword(const char* name) {
    kv::CUiRegistry key(0);
    if (!key.Open(kKeyPath + "\\Av", false)) return 0xFFFFFFFF;
    try {
      return key.GetDword(name);
    } catch (const kv::CUiRegException&) {
      return 0xFFFFFFFF;
    }
  }

  int32_t NowSeconds() { return static_cast<int32_t>(clock_.CalendarMs() / 1000); }

  kvtest::KvRootScope root_;
  kv::ManualClock clock_{1000};
  kv::ScopedClock scoped_clock_{clock_};
  kvtest::DownloadPoint point_;
  UiReceiver ui_;
  SettingsRecord settings_;
};

TEST_F(AvDownloaderTest, MissingAndChangedFilesDownloadedCorrectOneKept) {
  PutServer("a.dat", "alpha data");
  PutServer("b.dat", "bravo, the new version");
  PutServer("c.dat", "charlie");
  PutLocal("b.dat", "bravo, the old version");
  PutLocal("c.dat", "charlie");
  auto d = MakeDownloader(7, 0);

  d->Poll();  // nothing in the first three minutes
  EXPECT_FALSE(d->downloading());
  EXPECT_EQ(RequestsOf("checksum.txt"), 0u);
  clock_.Advance(AvDownloader::kStartDelayMs);
  d->Poll();
  ASSERT_TRUE(d->listing());
  PollUntilListRead(*d);
  ASSERT_TRUE(d->downloading());
  EXPECT_EQ(d->started_downloads(), (std::vector<std::string>{"a.dat", "b.dat"}));
  ExpectUi(-1701, 0);
  PollUntilIdle(*d);
  ExpectUi(-1702, 1);

  EXPECT_EQ(ReadFile(LocalAv() / "a.dat"), "alpha data");
  EXPECT_EQ(ReadFile(LocalAv() / "b.dat"), "bravo, the new version");
  EXPECT_EQ(RequestsOf("/Av/c.dat"), 0u);
  EXPECT_EQ(settings_.AvLastDownload, NowSeconds());
  EXPECT_EQ(StoredDword("AvLastDownload"), static_cast<uint32_t>(NowSeconds()));
  EXPECT_FALSE(d->retry_time().has_value());

  // Due again at 7 whole days; a pass missed on day 7 does not put it off.
  clock_.Advance(6 * kDayMs);
  PollUntilIdle(*d);
  EXPECT_EQ(RequestsOf("checksum.txt"), 1u);
  clock_.Advance(2 * kDayMs);
  PollUntilIdle(*d);
  EXPECT_EQ(RequestsOf("checksum.txt"), 2u);
  EXPECT_FALSE(d->downloading());  // all current: no download, no notice
  EXPECT_EQ(d->last_download(), NowSeconds());
  ExpectNoUi();
}

TEST_F(AvDownloaderTest, NamesOutsideTheFolderAreRefused) {
  PutServer("a.dat", "alpha");
  point_.Put("evil.dat", "evil");
  const std::string digest = "D2EB6E3E2A6C8B5F9FFDD3C1D4A3A8E9";  // any well-formed digest
  PutServer("checksum.txt", "C4B0A7C8D5A1D3D0E1B2A5B7C3C0B1A2  a.dat\r\n" + digest + "  ../evil.dat\r\n" +
                                digest + "  sub/x.dat\r\n" + digest + "  /tmp/x.dat\r\n" + digest + "  ..\r\n");
  LogSettings on;
  on.enabled = true;
  Log::Get().Configure(on);
  ASSERT_TRUE(Log::Get().Open());
  auto d = MakeDownloader(1, 0);
  clock_.Advance(AvDownloader::kStartDelayMs);
  PollUntilIdle(*d);
  Log::Get().Flush();
  const std::string log = ReadFile(Log::FilePath());
  Log::Get().Close();
  Log::Get().Configure(LogSettings());
  for (const char* line : {"line 2 refused (not a bare file name): D2EB6E3E2A6C8B5F9FFDD3C1D4A3A8E9  ../evil.dat",
                           "line 3 refused (not a bare file name)", "line 4 refused (not a bare file name)",
                           "line 5 refused (not a bare file name)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(d->started_downloads(), std::vector<std::string>{"a.dat"});
  EXPECT_EQ(RequestsOf("evil"), 0u);
  EXPECT_EQ(RequestsOf("x.dat"), 0u);
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "evil.dat"));
  EXPECT_EQ(ReadFile(LocalAv() / "a.dat"), "alpha");
}

TEST_F(AvDownloaderTest, FailureRetriedAfterFiveMinutes) {
  struct Case {
    const char* name;
    const char* failing_path;
    bool downloads_started;  // the failure came after the list was read
  };
  const Case kCases[] = {
      {"list fetch fails", "/Av/checksum.txt", false},
      {"file download fails", "/Av/a.dat", true},
  };
  PutServer("a.dat", "alpha");
  int32_t last = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(LocalAv() / "a.dat");
    point_.Script(std::string("{\"") + c.failing_path + "\": [\"500\"]}");
    auto d = MakeDownloader(1, last);
    clock_.Advance(AvDownloader::kStartDelayMs + 2 * kDayMs);
    PollUntilIdle(*d);
    if (c.downloads_started) {
      ExpectUi(-1701, 0);
      ExpectUi(-1702, 0);
    }
    ExpectNoUi();
    EXPECT_FALSE(fs::exists(LocalAv() / "a.dat"));
    ASSERT_TRUE(d->retry_time().has_value());
    EXPECT_EQ(*d->retry_time(), clock_.MonotonicMs() + AvDownloader::kRetryDelayMs);
    EXPECT_EQ(settings_.AvLastDownload, last);
    size_t lists = RequestsOf("checksum.txt");

    clock_.Advance(AvDownloader::kRetryDelayMs - 1);
    d->Poll();
    EXPECT_EQ(RequestsOf("checksum.txt"), lists);
    clock_.Advance(1);
    PollUntilIdle(*d);
    EXPECT_EQ(RequestsOf("checksum.txt"), lists + 1);
    ExpectUi(-1701, 0);
    ExpectUi(-1702, 1);
    EXPECT_EQ(ReadFile(LocalAv() / "a.dat"), "alpha");
    EXPECT_FALSE(d->retry_time().has_value());
    EXPECT_EQ(settings_.AvLastDownload, NowSeconds());
    last = settings_.AvLastDownload;
  }
}

TEST_F(AvDownloaderTest, ForcedDownload) {
  PutServer("a.dat", "alpha");
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kKeyPath + "\\Av", false));
    ASSERT_TRUE(key.SetDword("AvForceDownload", 1));
  }
  settings_.AvForceDownload = true;
  point_.Script("{\"/Av/a.dat\": [\"slow:1500\"]}");
  // Files checked a day ago: no periodic check is due.
  auto d = MakeDownloader(7, NowSeconds() - 86400);

  // Asked before the first periodic check is due; the list comes in the background.
  EXPECT_EQ(d->ForceDownload(), AvDownloader::kForcePending);
  PollUntilListRead(*d);
  ASSERT_TRUE(d->downloading());
  ExpectUi(-1701, 0);
  ExpectUi(-1703, 0);
  EXPECT_FALSE(settings_.AvForceDownload);
  EXPECT_EQ(StoredDword("AvForceDownload"), 0u);
  // Asked again while the download runs.
  EXPECT_EQ(d->ForceDownload(), AvDownloader::kForceBusy);
  ExpectUi(-1703, 2);

  PollUntilIdle(*d);
  ExpectUi(-1702, 1);
  EXPECT_EQ(ReadFile(LocalAv() / "a.dat"), "alpha");

  // Files current: nothing to download.
  EXPECT_EQ(d->ForceDownload(), AvDownloader::kForcePending);
  PollUntilIdle(*d);
  ExpectUi(-1703, 1);
  ExpectNoUi();
  EXPECT_FALSE(d->downloading());
}

TEST_F(AvDownloaderTest, CheckDueByWholeDaysSinceTheLastDownload) {
  struct Case {
    const char* name;
    int32_t interval;
    int64_t seconds_ago;  // of the last download; 0 = never
    bool due;
  };
  const int64_t kDay = 86400;
  const Case kCases[] = {
      {"never downloaded", 7, 0, true},
      {"a second short of 7 days", 7, 7 * kDay - 1, false},
      {"7 days", 7, 7 * kDay, true},
      {"day 7 missed", 7, 8 * kDay, true},
      {"15 days", 7, 15 * kDay, true},
      {"interval 0, an hour", 0, 3600, false},
      {"interval 0, a day", 0, kDay, true},
      {"negative interval, a day", -3, kDay, true},
      {"last download in the future", 7, -kDay, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_unique<AvDownloader>(settings_, kKeyPath);
    d->SetBaseUrl(BaseUrl());
    clock_.Advance(AvDownloader::kStartDelayMs);
    d->SetSchedule(c.interval, c.seconds_ago == 0 ? 0 : static_cast<int32_t>(NowSeconds() - c.seconds_ago));
    size_t before = RequestsOf("checksum.txt");
    PollUntilIdle(*d);
    EXPECT_EQ(RequestsOf("checksum.txt"), before + (c.due ? 1 : 0));
  }
}

TEST_F(AvDownloaderTest, ListFetchNeverHoldsThePass) {
  point_.Script("{\"/Av/checksum.txt\": [\"hang\"]}");
  auto d = MakeDownloader(1, 0);
  clock_.Advance(AvDownloader::kStartDelayMs);
  d->Poll();
  EXPECT_TRUE(d->listing());  // the pass went on while the list is awaited
  d->Poll();
  EXPECT_TRUE(d->listing());
  EXPECT_EQ(d->ForceDownload(), AvDownloader::kForceBusy);
  ExpectUi(-1703, 2);
  d.reset();  // the fetch ends on its own
}

TEST_F(AvDownloaderTest, ManagerRunsTheCheckTheSettingsAskFor) {
  PutServer("a.dat", "alpha");
  const int32_t day_ago = NowSeconds() - 86400;
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kKeyPath + "\\Av", false));
    ASSERT_TRUE(key.SetDword("AvDownloadInterval", 7));
    ASSERT_TRUE(key.SetDword("AvLastDownload", static_cast<uint32_t>(day_ago)));
    ASSERT_TRUE(key.SetDword("AvForceDownload", 1));
  }
  ConfigRecord config;
  BuiltinClientLibrary library;
  ModuleManager manager(library, config);
  manager.Init();
  EXPECT_EQ(config.settings.AvLastDownload, day_ago);
  ASSERT_TRUE(config.settings.AvForceDownload);
  config.AvUrl = BaseUrl() + "/";
  manager.Poll();
  EXPECT_FALSE(config.settings.AvForceDownload);
  EXPECT_EQ(StoredDword("AvForceDownload"), 0u);
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        manager.Poll();
        return !manager.av_downloader().downloading();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(ReadFile(LocalAv() / "a.dat"), "alpha");
  EXPECT_EQ(StoredDword("AvLastDownload"), static_cast<uint32_t>(NowSeconds()));
  EXPECT_EQ(RequestsOf("checksum.txt"), 1u);
}

TEST_F(AvDownloaderTest, NoDownloadPointNoCheck) {
  auto d = std::make_unique<AvDownloader>(settings_, kKeyPath);
  clock_.Advance(AvDownloader::kStartDelayMs);
  d->Poll();
  EXPECT_FALSE(d->downloading());
  EXPECT_EQ(d->ForceDownload(), AvDownloader::kForceNothingStarted);
  ExpectUi(-1703, 1);
  EXPECT_EQ(point_.Requests().size(), 0u);
}

}  // namespace
