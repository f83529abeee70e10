/*
 * Unit tests for the support helpers: trimming and case-insensitive comparison of strings, local
 * time stamps, the user name, error texts and their exceptions, named events, version checks,
 * product registry paths, UTF-8 and UTF-16 conversion, and two kinds of lock. Tests that change
 * process state put it back before ending: the time test sets TZ to UTC and restores it, and the
 * version rows set KV_WINDOWS_VERSION and unset it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "Kvlsp/support/CCriticalSection.h"
#include "Kvlsp/support/Exceptions.h"
#include "Kvlsp/support/ProductPaths.h"
#include "Kvlsp/support/StringHelpers.h"
#include "Kvlsp/support/SystemInfo.h"
#include "Kvlsp/support/WideText.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(StringHelpers, EdgeCases) {
  struct TrimCase {
    std::string in;
    std::string out;
  };
  for (auto c : {TrimCase{"   ", ""}, TrimCase{"", ""}, TrimCase{" \tword pair \r\n", "word pair"},
                 TrimCase{"x", "x"}}) {
    // Trim is checked both for its return value and for the string it was given, so it must change
    // the string in place as well as return it.
    std::string s = c.in;
    EXPECT_EQ(Trim(s), c.out);
    EXPECT_EQ(s, c.out);
  }
  std::vector<std::string> list = {" a ", "b", "  "};
  TrimEach(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", ""}));

  EXPECT_EQ(CompareNoCase("ABC", "abd"), -1);
  EXPECT_EQ(CompareNoCase("abd", "ABC"), 1);
  EXPECT_EQ(CompareNoCase("Kvlsp", "KVLSP"), 0);
  EXPECT_EQ(CompareNoCase("ab", "abc"), -1);
  // The lead byte 0xE9 is 233 as unsigned, above 'a' at 97; compared as a signed char it would be
  // -23 and the result would flip to -1.
  EXPECT_EQ(CompareNoCase("\xe9", "a"), 1);  // unsigned bytes
  EXPECT_TRUE(EqualNoCase("Firefox", "fIREFOX"));
  EXPECT_EQ(ToLower("MiXeD 1"), "mixed 1");

  auto same = [](const std::string& a, const std::string& b) { return a == b; };
  // AnyPairFails is true only when some pair fails the test: an empty side yields false, and
  // {"a","b"} against {"a"} fails on the pair b and a.
  EXPECT_FALSE(AnyPairFails({}, {"a"}, same));
  EXPECT_FALSE(AnyPairFails({"a"}, {}, same));
  EXPECT_FALSE(AnyPairFails({"a"}, {"a", "a"}, same));
  EXPECT_TRUE(AnyPairFails({"a", "b"}, {"a"}, same));
}

TEST(SystemInfo, TimeStampUserAndErrors) {
  // The old TZ is saved because setenv overwrites it for the whole process.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  kv::ManualClock clock(0, 1104537607000);  // 2005-01-01 00:00:07 UTC
  {
    kv::ScopedClock scope(clock);
    EXPECT_EQ(LocalTimeStamp(), "1.1.2005 0:0:7");
    // Advancing by 13 h 59 min (49,140,000 ms) gives 13:59:7; the fields of the stamp are not
    // zero-padded.
    clock.Advance(13 * 3600 * 1000 + 59 * 60 * 1000);
    EXPECT_EQ(LocalTimeStamp(), "1.1.2005 13:59:7");
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  std::string user = UserName();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(user.find('\0'), std::string::npos);
  if (geteuid() == 0) { EXPECT_EQ(user, "root"); }

  // Socket error codes get their WSA names, other codes get the C library's text, and an unmapped
  // code gets "Unknown error" followed by its number.
  EXPECT_EQ(ErrorText(10054), "WSAECONNRESET: connection reset by peer");
  EXPECT_EQ(ErrorText(997), "WSA_IO_PENDING: overlapped operation will complete later");
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrorText(99999), "Unknown error 99999");

  CWinErrExptn e(10061);
  EXPECT_EQ(e.code, 10061);
  EXPECT_EQ(e.message, "WSAECONNREFUSED: connection refused");
  // CLastWinErrExptn reads errno when it is built, so errno is set immediately before.
  errno = EACCES;
  CLastWinErrExptn last;
  EXPECT_EQ(last.code, EACCES);
  EXPECT_EQ(last.message, "Permission denied");
}

TEST(SystemInfo, EventsVersionsAndPrograms) {
  kvtest::KvRootScope root;
  EXPECT_FALSE(NamedEventExists("KelvarionParametersChanged"));
  {
    auto ev = kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
    ASSERT_TRUE(ev.ok());
    EXPECT_TRUE(NamedEventExists("KelvarionParametersChanged"));
  }
  // The event stops existing once its only handle leaves the scope.
  EXPECT_FALSE(NamedEventExists("KelvarionParametersChanged"));

  struct Row {
    const char* version;
    bool old;
  };
  for (auto r : {Row{"nt4", true}, Row{"nt351", true}, Row{"95", false}, Row{"xp", false}, Row{"2000", false}}) {
    SCOPED_TRACE(r.version);
    setenv("KV_WINDOWS_VERSION", r.version, 1);
    EXPECT_EQ(IsOldSystem(), r.old);
  }
  unsetenv("KV_WINDOWS_VERSION");

  auto programs = RunningPrograms();
  // The running program must find its own file name in the list.
  EXPECT_NE(std::find(programs.begin(), programs.end(), kv::ProgramPath().filename().string()), programs.end());

  EXPECT_EQ(GetRegRoot(), kv::RegistryHive::LocalMachine);
  EXPECT_EQ(GetProductKeyPath(), "SOFTWARE\\tolvenmarkgate_accel");
  EXPECT_EQ(GetAdvKeyPath(), "SOFTWARE\\tolvenmarkgate_accel\\Adv");
  EXPECT_EQ(GetAvKeyPath(), "SOFTWARE\\tolvenmarkgate_accel\\Av");
}

TEST(WideText, RoundTrips) {
  for (const std::string text : {"", "/usr/lib/libKvlsp.so", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9d\x84\x9e clef"}) {
    SCOPED_TRACE(text);
    std::u16string wide = WidenText(text);
    EXPECT_EQ(NarrowText(wide.c_str(), 260), text);
  }
  EXPECT_EQ(WidenText("\xf0\x9d\x84\x9e").size(), 2u);  // a surrogate pair
  const char16_t partial[] = {u'a', u'b', u'c', 0};
  // NarrowText stops at the given count of units, so 2 keeps "ab" even though "c" comes before the
  // terminator.
  EXPECT_EQ(NarrowText(partial, 2), "ab");
}

TEST(Locks, EventLockIsReleasedByAnotherThread) {
  CEventLock lock;
  lock.Lock();
  std::atomic<bool> second{false};
  std::thread t([&] {
    lock.Lock();  // waits: the lock is not re-entrant
    second = true;
  });
  // The 50 ms gives the thread time to block in Lock before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second);
  lock.Unlock();
  t.join();
  EXPECT_TRUE(second);
  // CEventLock has no owner, so any thread can release it; the later Lock succeeding shows the
  // release took effect.
  std::thread other([&] { lock.Unlock(); });  // released by another thread
  other.join();
  lock.Lock();
  lock.Unlock();

  M::CCriticalSection cs;
  cs.Lock();
  // The owner has to call Unlock as many times as it called Lock.
  cs.Lock();  // re-entrant for its owner
  cs.Unlock();
  cs.Unlock();
}

}  // namespace
