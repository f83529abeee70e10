/*
 * Parses the three HTTP date forms with DateReader, a small cursor that advances only on a match.
 * ParseHttpDate picks the form from the day name and the comma after it. Finish then checks for
 * trailing text and field ranges, converts through the calendar library, and rejects dates that do
 * not survive the round trip. The tick conversions use the current gap between the calendar clock
 * and the monotonic clock, read afresh on each call.
 */
#include "system/HttpDate.h"

#include <array>
#include <cstdio>

#include "platform/Clock.h"
#include "system/Strings.h"

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// A cursor over the date text.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool TakeWord(std::string_view word) {
    // Case is ignored, so "gmt" and "nov" both match; a failed match leaves the cursor where it
    // was.
    if (StartsWithNoCase(text_.substr(pos_), word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }
  // Exactly `min`..`max` digits.
  bool Number(size_t min, size_t max, int& out) {
    uint64_t v = 0;
    size_t n = ReadDecimal(text_.substr(pos_), max, v);
    if (n < min) return false;
    pos_ += n;
    out = static_cast<int>(v);
    return true;
  }
  bool Month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (TakeWord(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  // A long or short day name; returns which form matched (1 short, 2 long, 0 none).
  int DayName() {
    // Long names are tried first because "Sun" is a prefix of "Sunday"; trying short names first
    // would stop three letters in.
    for (const char* d : kLongDays) {
      if (TakeWord(d)) return 2;
    }
    for (const char* d : kDays) {
      if (TakeWord(d)) return 1;
    }
    return 0;
  }
  bool Time(kv::CalendarFields& f) {
    return Number(2, 2, f.hour) && Take(':') && Number(2, 2, f.minute) && Take(':') && Number(2, 2, f.second);
  }
  bool Zone() {
    SkipBlanks();
    return TakeWord("GMT") || TakeWord("UTC") || TakeWord("+0000") || TakeWord("Z");
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<int64_t> Finish(DateReader& r, const kv::CalendarFields& f) {
  r.SkipBlanks();
  if (!r.AtEnd()) return std::nullopt;
  // Only the day is checked against 1..31 here; the month comes from Month (1..12) and the year
  // from a fixed digit count.
  if (f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  kv::CalendarFields g = f;
  if (g.second == 60) g.second = 59;  // a leap second reads as the second before it
  auto ms = kv::CalendarMsFromFields(g);
  if (!ms) return std::nullopt;
  // 31 February and the like: the fields must survive the round trip.
  kv::CalendarFields back = kv::CalendarFieldsFromMs(*ms, kv::TimeZone::kUtc);
  if (back.day != g.day || back.month != g.month) return std::nullopt;
  return *ms;
}

}  // namespace

int64_t NowCalendarMs() { return kv::CalendarNowMs(); }

int64_t MsSinceCalendar(int64_t calendar_ms) { return NowCalendarMs() - calendar_ms; }

int64_t TickFromCalendarMs(int64_t calendar_ms) {
  // The gap is read on each call, so a change of the wall clock shifts the result. For example,
  // calendar 1,000,000 with the calendar now at 900,000 and the tick at 400,000 gives a distance
  // of 500,000 and a tick of 500,000.
  int64_t distance = kv::CalendarNowMs() - static_cast<int64_t>(kv::MonotonicMs());
  return calendar_ms - distance;
}

int64_t CalendarMsFromTick(int64_t tick) {
  int64_t distance = kv::CalendarNowMs() - static_cast<int64_t>(kv::MonotonicMs());
  return tick + distance;
}

int64_t TickFromFileTime(uint64_t filetime) {
  if (filetime == 0) return kUnknownTick;
  return TickFromCalendarMs(kv::CalendarMsFromFileTime(filetime));
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // The length is checked before trimming, so padded text near the limit is refused too.
  if (text.size() > kMaxHttpDateChars) return std::nullopt;
  text = TrimBlanks(text);
  DateReader r(text);
  kv::CalendarFields f;
  int form = r.DayName();
  if (form == 0) return std::nullopt;
  if (r.Take(',')) {
    r.SkipBlanks();
    // A long day name cannot start RFC 1123, so only the short form probes for it. The probe runs
    // on a copy, so a failed probe leaves r at the day.
    if (form == 1 && !r.AtEnd()) {
      // RFC 1123: "06 Nov 1994 08:49:37 GMT"; an RFC 850 date may also carry the
      // short day name, so fall through to it when a '-' follows the day.
      DateReader probe = r;
      int day = 0;
      if (probe.Number(1, 2, day) && probe.Take(' ')) {
        f.day = day;
        probe.SkipBlanks();
        if (!probe.Month(f.month)) return std::nullopt;
        probe.SkipBlanks();
        if (!probe.Number(4, 4, f.year)) return std::nullopt;
        probe.SkipBlanks();
        if (!probe.Time(f) || !probe.Zone()) return std::nullopt;
        return Finish(probe, f);
      }
    }
    // RFC 850: "06-Nov-94 08:49:37 GMT" (a four-digit year is taken as it stands).
    if (!r.Number(1, 2, f.day) || !r.Take('-') || !r.Month(f.month) || !r.Take('-')) return std::nullopt;
    int year = 0;
    DateReader probe = r;
    // Four digits are tried first on a copy, since a two-digit read would take only "19" of "1994"
    // and then fail at the time.
    if (probe.Number(4, 4, year)) {
      r = probe;
    } else if (r.Number(2, 2, year)) {
      // For example, "94" gives 1994 and "05" gives 2005.
      year += year >= 69 ? 1900 : 2000;
    } else {
      return std::nullopt;
    }
    f.year = year;
    r.SkipBlanks();
    if (!r.Time(f) || !r.Zone()) return std::nullopt;
    return Finish(r, f);
  }
  // asctime: "Nov  6 08:49:37 1994".
  if (form != 1) return std::nullopt;
  r.SkipBlanks();
  if (!r.Month(f.month)) return std::nullopt;
  r.SkipBlanks();
  if (!r.Number(1, 2, f.day)) return std::nullopt;
  r.SkipBlanks();
  if (!r.Time(f)) return std::nullopt;
  r.SkipBlanks();
  if (!r.Number(4, 4, f.year)) return std::nullopt;
  return Finish(r, f);
}

std::string FormatHttpDate(int64_t calendar_ms) {
  // 1601-01-01 (the start of FILETIME) and 9999-12-31 23:59:59.
  constexpr int64_t kFirst = -11644473600000;
  constexpr int64_t kLast = 253402300799000;
  // Clamping keeps the year to four digits, so the text fits kHttpDateBufferBytes (29 characters
  // plus the NUL).
  if (calendar_ms < kFirst) calendar_ms = kFirst;
  if (calendar_ms > kLast) calendar_ms = kLast;
  kv::CalendarFields f = kv::CalendarFieldsFromMs(calendar_ms, kv::TimeZone::kUtc);
  char buf[kHttpDateBufferBytes];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(f.day_of_week)],
                f.day, kMonths[static_cast<size_t>(f.month - 1)], f.year, f.hour, f.minute, f.second);
  return buf;
}
