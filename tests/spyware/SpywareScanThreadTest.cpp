// The periodic scan thread: its first wait, its period, the end when the period goes
// to 0 or the thread is stopped, and no scan during installation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "KvUi/spyware/SpywareScanThread.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(SpywareScanThreadTest, ScansEveryPeriodUntilTheBoxIsUnticked) {
  std::atomic<int> period{1};
  std::atomic<int> scans{0};
  // The period comes from a callback on every round, so the test can change it while the thread
  // runs. Each scan bumps the counter.
  kv::SpywareScanThread thread({5ms, 10ms}, [&] { return period.load(); }, [&] { ++scans; });
  thread.Start("kvui");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return scans.load() >= 3; }, 5s));
  period = 0;
  // Wake makes the thread read the new period of 0 at once instead of finishing its wait. Its own
  // Scans() count must then equal the callbacks seen.
  thread.Wake();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !thread.IsRunning(); }, 2s));
  int done = scans.load();
  EXPECT_EQ(thread.Scans(), done);
  // A new start after it ended.
  period = 1;
  thread.Start("kvui");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return scans.load() > done; }, 5s));
}

TEST(SpywareScanThreadTest, NeverScansDuringInstallOrUninstall) {
  // Both command lines mix upper and lower case. In neither case may a scan start within 100 ms,
  // yet the thread must still be running.
  for (const char* line : {"KvUi /RegServer /INSTALL ", "kvui /UNREGSERVER /Uninstall"}) {
    SCOPED_TRACE(line);
    std::atomic<int> scans{0};
    kv::SpywareScanThread thread({1ms, 1ms}, [] { return 1; }, [&] { ++scans; });
    thread.Start(line);
    EXPECT_FALSE(kvtest::WaitUntil([&] { return scans.load() > 0; }, 100ms));
    EXPECT_TRUE(thread.IsRunning());
  }
}

TEST(SpywareScanThreadTest, StopEndsAWaitAtOnceAndAnExceptionEndsTheThread) {
  // The wait after the first scan is an hour. Stop must still return within a second and leave the
  // thread stopped.
  kv::SpywareScanThread thread({0ms, std::chrono::hours(1)}, [] { return 10; }, [] {});
  thread.Start("");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return thread.Scans() == 1; }, 5s));
  auto before = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(thread.IsRunning());

  // A scan that throws must end its thread, not the test process.
  kv::SpywareScanThread throwing({0ms, 1ms}, [] { return 1; }, [] { throw std::runtime_error("scan failed"); });
  throwing.Start("");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !throwing.IsRunning(); }, 2s));
}

}  // namespace
