#pragma once
// The process's one clock. The product reads every time and takes every pause through
// it, so that a test installs a ManualClock and runs rules of 5 s, 10 min or 24 h in
// microseconds by advancing it.
//
// Two readings: the monotonic milliseconds (never go back; the 32-bit tick count of
// TimeGetTime is their low half and wraps every 49.7 days) and the calendar time
// (milliseconds since 1970-01-01 UTC, which jumps when someone sets the system clock).
//
// Thread-safe: every reading and Sleep may run on any thread. A clock given to
// InstallClock must outlive its use; install it before starting threads that read it.
#include <atomic>
#include <cstdint>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

class KV_PLATFORM_API Clock {
 public:
  virtual ~Clock();
  // Milliseconds from an arbitrary start; never goes back.
  virtual uint64_t MonotonicMs() = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t CalendarMs() = 0;
  // Pauses the caller for `ms` milliseconds (a manual clock advances instead).
  virtual void Sleep(uint32_t ms) = 0;
};

// The real clocks: CLOCK_MONOTONIC (milliseconds since boot, like the Windows tick
// count), CLOCK_REALTIME, and a real sleep.
class KV_PLATFORM_API SystemClock final : public Clock {
 public:
  uint64_t MonotonicMs() override;
  int64_t CalendarMs() override;
  void Sleep(uint32_t ms) override;
};

// A clock that moves only when told. Sleep advances it by the pause and returns at
// once. Advancing moves both readings; SetCalendarMs sets the calendar time alone
// (as when the user sets the system clock).
class KV_PLATFORM_API ManualClock final : public Clock {
 public:
  // 2005-06-15 12:00:00 UTC.
  static constexpr int64_t kDefaultCalendarMs = 1118836800000;

  explicit ManualClock(uint64_t monotonic_ms = 0, int64_t calendar_ms = kDefaultCalendarMs);

  uint64_t MonotonicMs() override;
  int64_t CalendarMs() override;
  void Sleep(uint32_t ms) override;

  void Advance(uint64_t ms);
  void SetCalendarMs(int64_t ms);

 private:
  std::atomic<uint64_t> monotonic_ms_;
  std::atomic<int64_t> calendar_ms_;
};

// The clock in force: the installed one, else the process's SystemClock.
KV_PLATFORM_API Clock& CurrentClock();

// Installs a clock for the whole process (nullptr: the system clock again); returns
// the one it replaces (nullptr when that was the system clock).
KV_PLATFORM_API Clock* InstallClock(Clock* clock);

// Installs a clock for the life of the object, then puts the previous one back.
class KV_PLATFORM_API ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Readings of the current clock.
// The 32-bit millisecond tick count (timeGetTime): wraps to 0 after 0xFFFFFFFF;
// differences of two readings taken as uint32_t stay right across the wrap.
KV_PLATFORM_API uint32_t TimeGetTime();
// The 64-bit monotonic milliseconds.
KV_PLATFORM_API uint64_t MonotonicMs();
// The calendar time: milliseconds since 1970-01-01 UTC.
KV_PLATFORM_API int64_t CalendarNowMs();
// Pauses through the current clock.
KV_PLATFORM_API void Sleep(uint32_t ms);

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
// The FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;
inline constexpr uint64_t kFileTimeUnitsPerMs = 10000;

// Calendar milliseconds of a FILETIME (exact to the millisecond, rounded down).
// FILETIME 0 gives the calendar time of 1601-01-01, -11644473600000; callers that
// treat 0 as "no time" test for it first.
KV_PLATFORM_API int64_t CalendarMsFromFileTime(uint64_t filetime);
// FILETIME of calendar milliseconds; times before 1601 give 0, times past FILETIME's
// range its largest value.
KV_PLATFORM_API uint64_t FileTimeFromCalendarMs(int64_t ms);

// A calendar time broken into fields, like SYSTEMTIME.
struct CalendarFields {
  int year = 1970;
  int month = 1;        // 1..12
  int day_of_week = 4;  // 0 Sunday .. 6 Saturday
  int day = 1;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  friend bool operator==(const CalendarFields&, const CalendarFields&) = default;
};

enum class TimeZone { kUtc, kLocal };

// The fields of calendar milliseconds, in UTC or in the local time zone.
KV_PLATFORM_API CalendarFields CalendarFieldsFromMs(int64_t ms, TimeZone zone);
// Calendar milliseconds of UTC fields (day_of_week is ignored). Fields out of their
// range (month 13, day 32, hour 24 ...) are refused with EINVAL.
KV_PLATFORM_API Result<int64_t> CalendarMsFromFields(const CalendarFields& utc);

}  // namespace kv
