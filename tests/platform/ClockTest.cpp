/*
 * Tests the clock layer. A ManualClock installed by ScopedClock replaces the system clock for
 * TimeGetTime, MonotonicMs, CalendarNowMs and Sleep until the scope ends, and Sleep on it advances
 * the clock instead of waiting. The tests also cover conversion between FILETIME counts, calendar
 * milliseconds and broken-down fields, the refusal of impossible fields, and local-time fields
 * under a set TZ. The last test checks that readers on several threads never see monotonic time go
 * back.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

TEST(Clock, ManualTickCountWrapsAndDifferencesStayRight) {
  // The clock starts 256 ms below the 32-bit wrap.
  ManualClock manual(0xFFFFFF00u);
  ScopedClock use(manual);
  const uint32_t before = TimeGetTime();
  EXPECT_EQ(before, 0xFFFFFF00u);
  Sleep(0x200);  // advances the manual clock, returns at once
  const uint32_t after = TimeGetTime();
  // 0xFFFFFF00 + 0x200 = 0x100000100. The 32-bit tick count keeps only the low 0x100, and unsigned
  // subtraction still gives the 0x200 that passed.
  EXPECT_EQ(after, 0x100u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 0x200u);
  EXPECT_EQ(MonotonicMs(), 0x100000100ull);  // the 64-bit count does not wrap
}

TEST(Clock, ManualCalendarMovesWithAdvanceAndAloneWhenSet) {
  ManualClock manual(1000);
  ScopedClock use(manual);
  // A new manual clock's calendar starts at kDefaultCalendarMs, whatever monotonic start it was
  // given.
  EXPECT_EQ(CalendarNowMs(), ManualClock::kDefaultCalendarMs);
  manual.Advance(24ull * 3600 * 1000);  // a day passes in no time
  EXPECT_EQ(CalendarNowMs(), ManualClock::kDefaultCalendarMs + 86400000);
  EXPECT_EQ(MonotonicMs(), 1000u + 86400000u);
  // Setting the calendar changes calendar time only. Monotonic time keeps its value.
  manual.SetCalendarMs(5);  // the user sets the system clock back
  EXPECT_EQ(CalendarNowMs(), 5);
  EXPECT_EQ(MonotonicMs(), 1000u + 86400000u);
}

TEST(Clock, ScopedClocksNestAndRestore) {
  Clock& system = CurrentClock();
  ManualClock a(10), b(20);
  {
    ScopedClock use_a(a);
    EXPECT_EQ(MonotonicMs(), 10u);
    {
      ScopedClock use_b(b);
      EXPECT_EQ(MonotonicMs(), 20u);
    }
    EXPECT_EQ(MonotonicMs(), 10u);
  }
  EXPECT_EQ(&CurrentClock(), &system);
  // The nested scopes have put back the system clock, so no manual clock is left installed.
  EXPECT_EQ(InstallClock(nullptr), nullptr);
}

TEST(Clock, SystemClockReadsTheRealTime) {
  ASSERT_EQ(InstallClock(nullptr), nullptr);
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
  // The check allows up to a minute of difference from time(), which has only whole-second
  // resolution.
  EXPECT_NEAR(static_cast<double>(CalendarNowMs()), static_cast<double>(now), 60000.0);
  const uint64_t t0 = MonotonicMs();
  Sleep(20);
  EXPECT_GE(MonotonicMs() - t0, 20u);  // a real sleep is never shorter
}

// FILETIME counts 100 ns units from 1601. That makes 10000 units per millisecond, and
// 11644473600000 ms lie between 1601 and 1970.
TEST(Clock, FileTimeConversions) {
  struct Case {
    const char* name;
    uint64_t filetime;
    int64_t ms;
  };
  const Case cases[] = {
      {"1601", 0, -11644473600000},
      {"1970", kFileTimeOfUnixEpoch, 0},
      {"2005-06-15 12:00", kFileTimeOfUnixEpoch + 1118836800000ull * 10000, 1118836800000},
      {"one ms after 1970", kFileTimeOfUnixEpoch + 10000, 1},
      {"one ms before 1970", kFileTimeOfUnixEpoch - 10000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalendarMsFromFileTime(c.filetime), c.ms);
    EXPECT_EQ(FileTimeFromCalendarMs(c.ms), c.filetime);
  }
  // Below a millisecond rounds down.
  EXPECT_EQ(CalendarMsFromFileTime(kFileTimeOfUnixEpoch + 9999), 0);
  // The largest FILETIME still converts; it is not clamped.
  EXPECT_EQ(CalendarMsFromFileTime(std::numeric_limits<uint64_t>::max()),
            static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 10000) - 11644473600000);
  // Outside FILETIME's range: clamped.
  EXPECT_EQ(FileTimeFromCalendarMs(-11644473600001), 0u);
  EXPECT_EQ(FileTimeFromCalendarMs(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(FileTimeFromCalendarMs(std::numeric_limits<int64_t>::max()), std::numeric_limits<uint64_t>::max());
}

// The fields read as year, month, weekday (Sunday 0), day, hour, minute, second and millisecond;
// 1970-01-01 was a Thursday, hence the 4.
TEST(Clock, CalendarFieldsInUtc) {
  struct Case {
    const char* name;
    int64_t ms;
    CalendarFields fields;
  };
  const Case cases[] = {
      {"1970", 0, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {"2005-06-15", 1118836800123, {2005, 6, 3, 15, 12, 0, 0, 123}},
      {"before 1970", -1, {1969, 12, 3, 31, 23, 59, 59, 999}},
      {"leap day", 951825600000, {2000, 2, 2, 29, 12, 0, 0, 0}},
      {"1601", -11644473600000, {1601, 1, 1, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalendarFieldsFromMs(c.ms, TimeZone::kUtc), c.fields);
    auto back = CalendarMsFromFields(c.fields);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.ms);
  }
}

TEST(Clock, ImpossibleFieldsAreRefused) {
  struct Case {
    const char* name;
    CalendarFields fields;
  };
  const Case cases[] = {
      {"month 13", {2005, 13, 0, 1, 0, 0, 0, 0}},
      {"month 0", {2005, 0, 0, 1, 0, 0, 0, 0}},
      {"30 February", {2005, 2, 0, 30, 0, 0, 0, 0}},
      {"29 February 2001", {2001, 2, 0, 29, 0, 0, 0, 0}},
      {"31 April", {2005, 4, 0, 31, 0, 0, 0, 0}},
      {"hour 24", {2005, 1, 0, 1, 24, 0, 0, 0}},
      {"second 60", {2005, 1, 0, 1, 0, 0, 60, 0}},
      {"ms 1000", {2005, 1, 0, 1, 0, 0, 0, 1000}},
      {"year 1600", {1600, 1, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CalendarMsFromFields(c.fields).ok());
  }
}

TEST(Clock, LocalFieldsFollowTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "KVT-2", 1);  // two hours east of UTC, no daylight saving
  ::tzset();
  // The TZ is restored before the check, so a failed expectation cannot leave the changed zone
  // behind. In this zone 12:00 UTC becomes 14:00.
  CalendarFields local = CalendarFieldsFromMs(1118836800000, TimeZone::kLocal);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(local, (CalendarFields{2005, 6, 3, 15, 14, 0, 0, 0}));
}

TEST(Clock, ReadersOnManyThreadsSeeTimeOnlyMoveForward) {
  // The clock starts 16 ms below the 32-bit wrap, so the run crosses it.
  ManualClock manual(0xFFFFFFF0u);
  ScopedClock use(manual);
  constexpr int kReaders = 4;
  constexpr int kSteps = 2000;
  std::vector<std::thread> readers;
  std::vector<int> backwards(kReaders, 0);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint64_t last = 0;
      for (int i = 0; i < kSteps; ++i) {
        uint64_t now = MonotonicMs();
        if (now < last) ++backwards[r];
        last = now;
        (void)TimeGetTime();
        (void)CalendarNowMs();
        // Each reader sleeps on every 8th step, 2000 / 8 = 250 times. A manual Sleep(1) advances
        // the clock by 1 ms each time.
        if (i % 8 == 0) Sleep(1);
      }
    });
  }
  for (int i = 0; i < kSteps; ++i) manual.Advance(3);
  for (auto& t : readers) t.join();
  for (int b : backwards) EXPECT_EQ(b, 0);
  // The main thread adds 2000 × 3 = 6000 ms and the four readers add 4 × 250 = 1000 ms, on top of
  // 0xFFFFFFF0.
  EXPECT_EQ(MonotonicMs(), 0xFFFFFFF0ull + kSteps * 3ull + kReaders * (kSteps / 8));
}

}  // namespace
}  // namespace kv
