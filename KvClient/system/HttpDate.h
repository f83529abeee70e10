#pragma once
// Conversions between the proxy's millisecond tick, calendar time and HTTP dates.
// All times are 64-bit milliseconds: ticks on the monotone clock (TickMs), calendar
// times since 1970-01-01 UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The tick that stands for "no time" (a FILETIME of 0): 0xFFFF00010000FFFF, a large
// negative number, so that every age computed from it is huge.
inline constexpr int64_t kUnknownTick = static_cast<int64_t>(0xFFFF00010000FFFFull);

// Longest HTTP date text read; longer text is refused unread.
inline constexpr size_t kMaxHttpDateChars = 64;
// Buffer size of a written date, terminator included ("Sun, 06 Nov 1994 08:49:37 GMT").
inline constexpr size_t kHttpDateBufferBytes = 30;

// The current calendar time.
int64_t NowCalendarMs();
// Milliseconds passed since a calendar time (negative for a time to come).
int64_t MsSinceCalendar(int64_t calendar_ms);

// The tick of a calendar time (the calendar time minus the current distance between
// calendar time and tick), and back.
int64_t TickFromCalendarMs(int64_t calendar_ms);
int64_t CalendarMsFromTick(int64_t tick);
// The tick of a FILETIME; 0 gives kUnknownTick.
int64_t TickFromFileTime(uint64_t filetime);

// Reads an HTTP date in any of its three forms:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (RFC 1123)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (RFC 850; years 69..99 are 19xx, 00..68 20xx)
//   "Sun Nov  6 08:49:37 1994"        (asctime)
// Names are read without regard to case; the day name is not checked against the
// date. Nothing for anything else, or for fields out of range.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// The RFC 1123 form of a calendar time, always in GMT. Times before 1601 or after 9999
// are clamped to those years' ends.
std::string FormatHttpDate(int64_t calendar_ms);
