/*
 * Tests Log: when switched off it creates nothing, and when on it stamps each line with a
 * 19-character date and time prefix. It continues an unfinished line, writes raw bytes unstamped
 * and filters by level. Each Open rotates the file through three older generations, and a running
 * log rotates at its byte cap. The tests also cover write-through flushing, failure lines,
 * per-pass timing sums and masking of secret header fields.
 */
#include "system/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The text is split at '\n' with the newline dropped. A last piece without a newline is kept too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

LogSettings On() {
  LogSettings s;
  s.enabled = true;
  return s;
}

// The stamp reads "dd/dd dd:dd:dd.ddd " with a trailing space, 19 characters in all, which is why
// the tests compare substr(19).
const std::regex kStamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");

}  // namespace

TEST(Log, SwitchedOffCreatesNothing) {
  kvtest::KvRootScope root;
  Log log;  // the switch is off by default
  // With the switch off, Open fails and every later call writes nothing.
  EXPECT_FALSE(log.Open());
  log.Print(Log::kAlways, "nothing %d\n", 1);
  log.Write(0, "raw", 3);
  log.PrintLine("line");
  log.Flush();
  log.Close();
  EXPECT_FALSE(fs::exists(root.path() / "data" / "logs"));
  EXPECT_FALSE(fs::exists(Log::FilePath()));
}

TEST(Log, StampsLinesAndContinuesAnUnfinishedLine) {
  kvtest::KvRootScope root;
  Log log(On());
  ASSERT_TRUE(log.Open());
  // Print without a newline leaves the line open, so the next Print continues it without a new
  // stamp, giving "abc 1def". Open itself writes the first line, LogStarted.
  log.Print(0, "abc %d", 1);
  log.Print(0, "def\n");
  log.Write(0, "raw\n", 4);
  log.Print(1, "level one is off\n");
  log.Print(1000, "never\n");
  log.Print(Log::kAlways, "always\n");
  log.PrintLine("whole %s", "line");
  log.Close();
  auto lines = Lines(kvtest::ReadFileText(Log::FilePath()));
  // The level 1 and level 1000 prints add nothing, so five lines remain.
  ASSERT_EQ(lines.size(), 5u);
  const char* const bodies[] = {"LogStarted", "abc 1def", "raw", "always", "whole line"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    if (i == 2) {
      EXPECT_EQ(lines[i], "raw");  // raw bytes carry no stamp
      continue;
    }
    ASSERT_TRUE(std::regex_search(lines[i], kStamp));
    EXPECT_EQ(lines[i].substr(19), bodies[i]);
  }
}

TEST(Log, DefaultLevelTable) {
  auto t = LogSettings::DefaultLevels();
  std::vector<int> on;
  for (int i = 0; i < LogSettings::kLevelCount; ++i) {
    if (t[static_cast<size_t>(i)]) on.push_back(i);
  }
  std::vector<int> want = {0, 2, 4, 11, 18, 40, 41, 56, 60, 62, 63};
  for (int l = 66; l <= 90; l += 2) want.push_back(l);
  for (int l : {91, 92, 120, 121}) want.push_back(l);
  // The whole default table is compared, so any level switched on or off by default changes this
  // list.
  EXPECT_EQ(on, want);
}

TEST(Log, RotatesThroughThreeOldFiles) {
  kvtest::KvRootScope root;
  // Each run opens a new Log, and opening shifts the existing files down one generation. After
  // five runs, run 5 is in cplog.txt and runs 4, 3 and 2 are in generations 1 to 3, while run 1
  // has fallen off.
  for (int run = 1; run <= 5; ++run) {
    Log log(On());
    ASSERT_TRUE(log.Open());
    log.Print(0, "run %d\n", run);
  }
  struct Case {
    int generation;
    const char* text;
  } const cases[] = {{0, "run 5"}, {1, "run 4"}, {2, "run 3"}, {3, "run 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    EXPECT_NE(kvtest::ReadFileText(Log::FilePath(c.generation)).find(c.text), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Log::FilePath(4)));
  EXPECT_EQ(Log::FilePath(0).filename(), "cplog.txt");
  EXPECT_EQ(Log::FilePath(0).parent_path(), root.path() / "data" / "logs");
  // The log holds visited addresses: its user's only, in a private data folder.
  struct stat st {};
  ASSERT_EQ(::stat(Log::FilePath(0).c_str(), &st), 0);
  // The file is readable and writable by its owner only, and the data folder is closed to other
  // users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A running proxy's log keeps its cap: a full file is set aside at a line's end,
// through cplog1..cplog3, and the newest lines are in cplog.txt.
TEST(Log, KeepsItsCapWhileWriting) {
  kvtest::KvRootScope root;
  Log log(On());
  ASSERT_TRUE(log.Open());
  const std::string filler(300, 'x');
  // Each line takes roughly 300 bytes of filler plus about 40 bytes of stamp and text. The loop
  // therefore writes about 4.5 caps, more than the four files can hold.
  const int lines = static_cast<int>(4.5 * Log::kMaxFileBytes / (filler.size() + 40));
  for (int i = 0; i < lines; ++i) log.Print(0, "line %d %s\n", i, filler.c_str());
  log.Print(0, "last line\n");
  log.Flush();
  for (int g = 0; g <= 3; ++g) {
    SCOPED_TRACE(g);
    const std::string text = kvtest::ReadFileText(Log::FilePath(g));
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), Log::kMaxFileBytes);
    if (g > 0) {
      // An older generation exists only because the file was set aside within 1000 bytes of the
      // cap.
      EXPECT_GT(text.size(), Log::kMaxFileBytes - 1000) << "set aside only when full";
    }
    EXPECT_EQ(text.back(), '\n') << "set aside at a line's end";
    for (const std::string& line : Lines(text)) ASSERT_TRUE(std::regex_search(line, kStamp)) << line;
  }
  EXPECT_FALSE(fs::exists(Log::FilePath(4)));
  const std::string newest = kvtest::ReadFileText(Log::FilePath(0));
  EXPECT_NE(newest.find("last line"), std::string::npos);
  // 4.5 caps cannot fit in four files, so the first lines have been dropped.
  EXPECT_EQ(kvtest::ReadFileText(Log::FilePath(3)).find("line 0 "), std::string::npos) << "the oldest file is gone";

  // Bytes that never end a line are cut at twice the cap.
  const std::string block(64 * 1024, 'r');
  // The loop writes 48 blocks of 64 KiB, 3 MiB in all, with no newline. The file cannot rotate at
  // a line's end, so it is cut instead.
  for (int i = 0; i < 48; ++i) log.Write(0, block.data(), block.size());
  log.Flush();
  EXPECT_LE(fs::file_size(Log::FilePath(0)), 2 * Log::kMaxFileBytes);
}

TEST(Log, FlushSwitchWritesThrough) {
  kvtest::KvRootScope root;
  LogSettings s = On();
  s.flush_each_write = true;
  Log log(s);
  ASSERT_TRUE(log.Open());
  log.Print(0, "seen at once\n");
  // With flush_each_write, the text is on disk right after Print, without a Flush.
  EXPECT_NE(kvtest::ReadFileText(Log::FilePath()).find("seen at once"), std::string::npos);

  LogSettings buffered = On();
  Log quiet(buffered);
  // Close on a Log that was never opened is harmless, and Open works after it. Without
  // write-through, the text appears only after Flush.
  quiet.Close();
  ASSERT_TRUE(quiet.Open());
  quiet.Print(0, "after flush\n");
  quiet.Flush();
  EXPECT_NE(kvtest::ReadFileText(Log::FilePath()).find("after flush"), std::string::npos);
}

TEST(Log, FailureLines) {
  kvtest::KvRootScope root;
  Log& log = Log::Get();
  log.Configure(On());
  ASSERT_TRUE(log.Open());
  // A true assumption writes nothing. A false one writes an is$ue line with its place and number.
  log.Assume(true, "Quiet", 1);
  log.Assume(false, "Transaction", 42);
  // ThrowIssue logs the exception and returns the code it was given. A fourth argument switches to
  // the exnum= form with a socket error number.
  EXPECT_EQ(ThrowIssue(2, "Engine\\Engine", 7), 2);
  EXPECT_EQ(ThrowIssue(1, "Socket", 9, 10054), 1);
  // Fatal logs its text and throws int 4. The inner catch checks the code and rethrows so that
  // EXPECT_THROW sees an int.
  EXPECT_THROW(
      {
        try {
          log.Fatal("fatal %s\n", "stop");
        } catch (int code) {
          EXPECT_EQ(code, 4);
          throw;
        }
      },
      int);
  log.Close();
  // The singleton's settings are reset for the tests that follow.
  log.Configure(LogSettings{});
  std::string text = kvtest::ReadFileText(Log::FilePath());
  EXPECT_EQ(text.find("Quiet"), std::string::npos);
  EXPECT_NE(text.find(" is$ue: Assumption in Transaction line # 42 failed!\n"), std::string::npos);
  EXPECT_NE(text.find("is$ue: Exception in Engine\\Engine line # 7 : exnum 2 \n"), std::string::npos);
  EXPECT_NE(text.find("is$ue: Exception in Socket line # 9 : exnum=1  socket error 10054 \n"), std::string::npos);
  EXPECT_NE(text.find("fatal stop\n"), std::string::npos);
}

TEST(Log, PassTimingReportsAfterASecondOfSums) {
  kvtest::KvRootScope root;
  LogSettings s = On();
  s.levels[85] = true;
  Log log(s);
  ASSERT_TRUE(log.Open());
  // Each pass sets checkpoints 100, 150 and 600 ms after its start, and PassTiming adds them into
  // running sums. After two passes the sums are 200, 300 and 1200, and the line also shows a 50 ms
  // gap for checkpoints 2 and 1. The third pass adds no line before Close.
  for (int pass = 0; pass < 3; ++pass) {
    uint64_t t0 = 10000 + static_cast<uint64_t>(pass) * 1000;
    log.ClearCheckpoints(t0);
    log.SetCheckpoint(1, t0 + 100);
    log.SetCheckpoint(2, t0 + 150);
    log.SetCheckpoint(9, t0 + 600);
    log.PassTiming();
  }
  log.Close();
  auto lines = Lines(kvtest::ReadFileText(Log::FilePath()));
  // 600 ms after one pass, 1200 after two: one report.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(19), "ddt[2-1]=50ms   : dt[1]=200ms  dt[2]=300ms  dt[9]=1200ms  ");
}

TEST(Log, SecretFieldsAreMasked) {
  const std::string text =
      "GET / HTTP/1.1\r\nHost: a\r\nCookie: id=s3cr3t\r\nauthorization: Basic dXNlcjpwYXNz\r\n"
      "Proxy-Authorization: Basic cHJveHk=\r\nX-Other: visible\r\n\r\n";
  // Secret field names match regardless of case, as the lowercase authorization line shows. Fields
  // that are not secret keep their values.
  std::string masked = MaskSecretFields(text);
  for (const char* secret : {"s3cr3t", "dXNlcjpwYXNz", "cHJveHk="}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find("Cookie: <hidden>\r\n"), std::string::npos);
  EXPECT_NE(masked.find("X-Other: visible\r\n"), std::string::npos);
}
