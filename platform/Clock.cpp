/*
 * Implements the process clock: a SystemClock built on first use that reads the POSIX clocks, a
 * ManualClock held in two atomics, and an atomic pointer that picks which one the free functions
 * TimeGetTime, MonotonicMs, CalendarNowMs and Sleep consult. InstallClock swaps that pointer, and
 * ScopedClock puts the previous value back when it is destroyed, so scopes must end in reverse
 * order. The remaining functions convert between calendar milliseconds, FILETIME units and
 * broken-down fields through the C time library, using floor division so that negative times split
 * correctly.
 */
#include "platform/Clock.h"

#include <time.h>

#include <cerrno>
#include <limits>

namespace kv {
namespace {

// Null means the system clock; the acquire load in CurrentClock pairs with the exchange in
// InstallClock, so a clock built before it is installed is seen fully built by readers.
std::atomic<Clock*> g_installed{nullptr};

// A function-local static is built on first call, with initialisation made thread-safe by the
// language.
SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}

int64_t ReadMs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Nanoseconds are truncated: tv_sec 3 with tv_nsec 999999999 gives 3999.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Floor division, so that times before 1970 round towards the past as well.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Example: FloorDiv(-1500, 1000) gives q = -1; the remainder -500 is non-zero and the signs
  // differ, so the result is -2.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Clock::~Clock() = default;

uint64_t SystemClock::MonotonicMs() { return static_cast<uint64_t>(ReadMs(CLOCK_MONOTONIC)); }

int64_t SystemClock::CalendarMs() { return ReadMs(CLOCK_REALTIME); }

void SystemClock::Sleep(uint32_t ms) {
  // Example: 2500 ms becomes {2, 500000000}; the remaining time is written back into `left`, so
  // each retry sleeps only what is left.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // A signal cuts the sleep short; sleep the rest.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

ManualClock::ManualClock(uint64_t monotonic_ms, int64_t calendar_ms)
    : monotonic_ms_(monotonic_ms), calendar_ms_(calendar_ms) {}

uint64_t ManualClock::MonotonicMs() { return monotonic_ms_.load(); }

int64_t ManualClock::CalendarMs() { return calendar_ms_.load(); }

// Returns at once, so a caller sees the full pause as already elapsed.
void ManualClock::Sleep(uint32_t ms) { Advance(ms); }

void ManualClock::Advance(uint64_t ms) {
  monotonic_ms_.fetch_add(ms);
  // Both readings move by the same amount, so an offset set earlier through SetCalendarMs is kept.
  calendar_ms_.fetch_add(static_cast<int64_t>(ms));
}

void ManualClock::SetCalendarMs(int64_t ms) { calendar_ms_.store(ms); }

Clock& CurrentClock() {
  Clock* c = g_installed.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

Clock* InstallClock(Clock* clock) { return g_installed.exchange(clock, std::memory_order_acq_rel); }

// previous_ may be nullptr, in which case the destructor puts the system clock back.
ScopedClock::ScopedClock(Clock& clock) : previous_(InstallClock(&clock)) {}

ScopedClock::~ScopedClock() { InstallClock(previous_); }

// The cast keeps the low 32 bits, which gives the wrap every 2^32 ms.
uint32_t TimeGetTime() { return static_cast<uint32_t>(CurrentClock().MonotonicMs()); }

uint64_t MonotonicMs() { return CurrentClock().MonotonicMs(); }

int64_t CalendarNowMs() { return CurrentClock().CalendarMs(); }

void Sleep(uint32_t ms) { CurrentClock().Sleep(ms); }

int64_t CalendarMsFromFileTime(uint64_t filetime) {
  // Both terms fit: filetime / 10000 is below 2^51.
  return static_cast<int64_t>(filetime / kFileTimeUnitsPerMs) -
         static_cast<int64_t>(kFileTimeOfUnixEpoch / kFileTimeUnitsPerMs);
}

uint64_t FileTimeFromCalendarMs(int64_t ms) {
  constexpr int64_t kEpochMs = static_cast<int64_t>(kFileTimeOfUnixEpoch / kFileTimeUnitsPerMs);
  constexpr uint64_t kMaxMs = std::numeric_limits<uint64_t>::max() / kFileTimeUnitsPerMs;
  // Any time at or before 1601-01-01 (ms <= -kEpochMs) clamps to 0.
  if (ms <= -kEpochMs) return 0;
  // This bound keeps (ms + kEpochMs) * 10000 within uint64_t.
  if (ms > static_cast<int64_t>(kMaxMs) - kEpochMs) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms + kEpochMs) * kFileTimeUnitsPerMs;
}

CalendarFields CalendarFieldsFromMs(int64_t ms, TimeZone zone) {
  // Example: -1 ms gives second -1 (1969-12-31 23:59:59 UTC) and millisecond 999 below, not 1970
  // with -1.
  const time_t secs = static_cast<time_t>(FloorDiv(ms, 1000));
  tm t{};
  if (zone == TimeZone::kLocal) {
    ::localtime_r(&secs, &t);
  } else {
    ::gmtime_r(&secs, &t);
  }
  CalendarFields f;
  // tm counts years from 1900 and months from 0.
  f.year = t.tm_year + 1900;
  f.month = t.tm_mon + 1;
  f.day_of_week = t.tm_wday;
  f.day = t.tm_mday;
  f.hour = t.tm_hour;
  f.minute = t.tm_min;
  f.second = t.tm_sec;
  f.millisecond = static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);
  return f;
}

Result<int64_t> CalendarMsFromFields(const CalendarFields& utc) {
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  // Day 31 passes here for every month; short months are caught after timegm.
  if (utc.year < 1601 || utc.year > 30827 || utc.month < 1 || utc.month > 12 || utc.day < 1 ||
      utc.day > 31 || utc.hour < 0 || utc.hour > 23 || utc.minute < 0 || utc.minute > 59 ||
      utc.second < 0 || utc.second > 59 || utc.millisecond < 0 || utc.millisecond > 999) {
    return invalid;
  }
  tm t{};
  t.tm_year = utc.year - 1900;
  t.tm_mon = utc.month - 1;
  t.tm_mday = utc.day;
  t.tm_hour = utc.hour;
  t.tm_min = utc.minute;
  t.tm_sec = utc.second;
  // timegm also writes its normalised fields back into t, which the next check reads.
  const time_t secs = ::timegm(&t);
  // timegm normalises 31 April to 1 May; such a day does not exist.
  if (t.tm_mday != utc.day || t.tm_mon != utc.month - 1) return invalid;
  return static_cast<int64_t>(secs) * 1000 + utc.millisecond;
}

}  // namespace kv
