/*
 * Compares ParseHttpDate and FormatHttpDate with Python's email.utils, which runs as a child
 * process over a request file in a temporary folder. Both Python tests skip when /usr/bin/python3
 * is absent. Other tests list texts that must be refused, and use a ManualClock to check the
 * conversions between monotonic ticks, calendar milliseconds and file times.
 */
#include "system/HttpDate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs Python's email.utils over the lines of a file: "p <text>" parses a date
// (prints seconds since 1970, or "none"), "f <seconds>" formats one in GMT.
std::vector<std::string> AskPython(const std::vector<std::string>& requests) {
  kvtest::TempDir dir("httpdate");
  std::filesystem::path in = dir.path() / "in.txt";
  std::filesystem::path script = dir.path() / "dates.py";
  {
    // Both streams live in this block, so they are closed and flushed before python3 opens the
    // files.
    std::ofstream f(in);
    for (const auto& r : requests) f << r << "\n";
    std::ofstream s(script);
    // The script splits each line at its first space into a kind and an argument, and prints
    // exactly one output line per request, so outputs line up with inputs by index.
    s << "import sys, email.utils\n"
         "for line in open(sys.argv[1]):\n"
         "    kind, arg = line.rstrip('\\n').split(' ', 1)\n"
         "    if kind == 'p':\n"
         "        t = email.utils.parsedate_tz(arg)\n"
         "        print('none' if t is None else email.utils.mktime_tz(t))\n"
         "    else:\n"
         "        print(email.utils.formatdate(int(arg), usegmt=True))\n";
  }
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + in.string();
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // If the process cannot be started, the result is empty, and the callers' size assertions then
  // fail.
  if (!p) return out;
  char line[256];
  // fgets reads at most 255 bytes per call. The outputs here are integers, "none" or short dates,
  // so each comes back as one entry.
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  pclose(p);
  return out;
}

}  // namespace

TEST(HttpDate, ReadsTheThreeFormsAsPythonDoes) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  // The list covers the RFC 1123, RFC 850 (two-digit year) and asctime forms. It adds lowercase
  // names, a one-digit day and RFC 850 years on either side of the century split.
  const std::vector<std::string> texts = {
      "Sun, 06 Nov 1994 08:49:37 GMT",  "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
      "Thu, 01 Jan 1970 00:00:00 GMT",  "Fri, 31 Dec 1999 23:59:59 GMT",  "Tue, 29 Feb 2000 12:00:00 GMT",
      "Wednesday, 01-Jan-25 00:00:01 GMT", "Mon, 15 Mar 2038 01:02:03 GMT", "Sat Jan  1 00:00:00 2000",
      "mon, 07 jul 2003 10:11:12 gmt",  "Thursday, 31-Dec-69 23:59:59 GMT", "Tue, 1 Feb 2005 03:04:05 GMT",
  };
  std::vector<std::string> requests;
  for (const auto& t : texts) requests.push_back("p " + t);
  std::vector<std::string> python = AskPython(requests);
  ASSERT_EQ(python.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto ours = ParseHttpDate(texts[i]);
    ASSERT_TRUE(ours.has_value());
    // ParseHttpDate returns milliseconds, while Python prints whole seconds, so the value is
    // divided by 1000.
    EXPECT_EQ(std::to_string(*ours / 1000), python[i]);
  }
}

TEST(HttpDate, WritesWhatPythonWrites) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  const std::vector<int64_t> seconds = {0, 784111777, 946684799, 951825600, 1118836800, 2147483647, 4102444800,
                                        253402300799};
  std::vector<std::string> requests;
  for (int64_t s : seconds) requests.push_back("f " + std::to_string(s));
  std::vector<std::string> python = AskPython(requests);
  ASSERT_EQ(python.size(), seconds.size());
  for (size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE(seconds[i]);
    // Adding 999 ms checks that formatting drops the fraction rather than rounding. For example,
    // 784111777999 formats as second 784111777, and parsing that text gives back 784111777000.
    std::string ours = FormatHttpDate(seconds[i] * 1000 + 999);
    EXPECT_EQ(ours, python[i]);
    // The text plus its terminator must fit the fixed buffer size.
    EXPECT_LT(ours.size(), kHttpDateBufferBytes);
    EXPECT_EQ(ParseHttpDate(ours), std::optional<int64_t>(seconds[i] * 1000));
  }
}

TEST(HttpDate, RefusesWhatIsNoDate) {
  const char* const bad[] = {
      "",
      "yesterday",
      "Sun, 06 Nov 1994 08:49:37",          // no zone
      "Sun, 31 Feb 1994 08:49:37 GMT",      // no such day
      "Sun, 06 Nox 1994 08:49:37 GMT",      // no such month
      "Sun, 06 Nov 1994 24:00:00 GMT",      // hour out of range
      "Sun, 06 Nov 1994 08:49:37 GMT junk", // trailing text
      "Sun Nov  6 08:49:37",                // asctime without year
      "Sunday, 06-Nov-94 08:49 GMT",        // no seconds
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseHttpDate(b).has_value());
  }
  // A valid date padded with kMaxHttpDateChars spaces is still refused.
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT" + std::string(kMaxHttpDateChars, ' ')).has_value());
}

TEST(HttpDate, TicksAndCalendarTimesConvertBothWays) {
  // Tick 5000 lines up with calendar time 1118836800000, so the two differ by a fixed offset. For
  // example, tick 6000 maps to 1118836801000.
  kv::ManualClock clock(5000, 1118836800000);
  kv::ScopedClock use(clock);
  EXPECT_EQ(TickFromCalendarMs(1118836800000), 5000);
  EXPECT_EQ(CalendarMsFromTick(6000), 1118836801000);
  // A zero file time has no known tick and maps to a negative marker.
  EXPECT_EQ(TickFromFileTime(0), kUnknownTick);
  EXPECT_LT(kUnknownTick, 0);
  // File time counts kFileTimeUnitsPerMs units per millisecond from its own epoch. Adding the Unix
  // epoch offset therefore gives the calendar instant of tick 5000.
  EXPECT_EQ(TickFromFileTime(kv::kFileTimeOfUnixEpoch + 1118836800000ull * kv::kFileTimeUnitsPerMs), 5000);
  clock.Advance(2500);
  // After 2500 ms on the clock, both the elapsed time and "now" move by exactly that amount.
  EXPECT_EQ(MsSinceCalendar(1118836800000), 2500);
  EXPECT_EQ(NowCalendarMs(), 1118836802500);
}
