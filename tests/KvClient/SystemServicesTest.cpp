/*
 * Checks system services against fixed inputs: how long hands-off entries live and how their URLs
 * match under a manual clock, what host lookup writes to its output array on success and failure,
 * the line the issue logger writes for a socket error, and that header dumps keep credentials out
 * of the log. The logging tests configure the shared Log, open it under a temporary root, read the
 * file back, and then reset the settings to defaults for later tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "http/FindHeader.h"
#include "platform/Clock.h"
#include "system/HandsOffList.h"
#include "system/Log.h"
#include "system/LookupHost.h"
#include "system/Winsys.h"
#include "tests/support/TestSupport.h"

TEST(HandsOffList, EntriesLiveFifteenMinutes) {
  // The manual clock, installed by the scope below, lets each step move time by an exact number of
  // milliseconds.
  kv::ManualClock clock(100000);
  kv::ScopedClock use(clock);
  HandsOffList list;
  ASSERT_TRUE(list.Add("http://a.example/page/", 7));
  struct Step {
    uint64_t advance_ms;
    const char* url;
    uint32_t expected;
  } const steps[] = {
      {0, "http://a.example/page/", 7},
      {0, "http://a.example/page", 7},  // one trailing '/' apart
      {0, "http://a.example/page//", 7},
      {0, "http://a.example/other", 0},
      {15 * 60 * 1000, "http://a.example/page", 7},  // exactly 15 minutes: still there
      {1, "http://a.example/page", 0},
  };
  // Advances add up. The fifth step reaches 15*60*1000 = 900000 ms after Add, and the entry is
  // still found; one millisecond more and it is gone.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.url);
    clock.Advance(s.advance_ms);
    EXPECT_EQ(list.Find(s.url), s.expected);
  }
  // After the lookup past expiry, the list counts no entries.
  EXPECT_EQ(list.Size(), 0u);
}

TEST(LookupHostTest, GivesUpToFourAddressesOrAnError) {
  // The slots start non-zero so the checks can show the array is overwritten: unused slots become
  // 0 on success, and the first slot is 0 after a failure.
  uint32_t a[kMaxLookupAddresses] = {1, 2, 3, 4};
  int error = -1;
  ASSERT_TRUE(LookupHost("127.0.0.1", a, error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(a[0], htonl(0x7F000001u));
  EXPECT_EQ(a[1], 0u);
  // A 300-character name fails with an error code and no address.
  EXPECT_FALSE(LookupHost(std::string(300, 'a').c_str(), a, error));
  EXPECT_EQ(error, 10022);
  EXPECT_EQ(a[0], 0u);  // zeroed also on failure
}

TEST(ThrowIssue, LogsTheLastSocketErrorAndClearsIt) {
  kvtest::KvRootScope root;
  LogSettings s;
  s.enabled = true;
  Log::Get().Configure(s);
  ASSERT_TRUE(Log::Get().Open());
  WSASetLastError(10054);
  // ThrowIssue returns the number it was given, and it clears the pending socket error once it has
  // logged it.
  EXPECT_EQ(ThrowIssue(1, "Socket", 240), 1);
  EXPECT_EQ(WSAGetLastError(), 0);
  EXPECT_EQ(ThrowIssue(2, "Engine\\Engine", 94), 2);
  Log::Get().Close();
  std::ifstream in(Log::FilePath(0));
  std::stringstream text;
  text << in.rdbuf();
  // The error set before the first call appears in that call's line; the second call runs with the
  // error already cleared, so its line has no socket error.
  EXPECT_NE(text.str().find("is$ue: Exception in Socket line # 240 : exnum=1  socket error 10054 \n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("is$ue: Exception in Engine\\Engine line # 94 : exnum 2 \n"), std::string::npos);
  Log::Get().Configure(LogSettings{});
}

TEST(LogSecrets, HeaderDumpsNeverShowCredentials) {
  kvtest::KvRootScope root;
  LogSettings s;
  s.enabled = true;
  // Every level is on so that the header dumps are written at all.
  s.levels.fill(true);
  Log::Get().Configure(s);
  ASSERT_TRUE(Log::Get().Open());
  ByteBuffer b;
  // Three credential fields, one with a lower-case name; none of their values may reach the log.
  b.Append(
      "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nCookie: sid=SECRET1\r\n"
      "Authorization: Basic SECRET2\r\nproxy-authorization: Basic SECRET3\r\nAccept: */*\r\n\r\n");
  std::unique_ptr<HttpHeader> h;
  ASSERT_TRUE(FindHeader(1, b, h));
  h->Dump(0);
  h->DumpFields(0, "REQ--------\n", "---------\n");
  Log::Get().Close();
  std::ifstream in(Log::FilePath(0));
  std::stringstream text;
  text << in.rdbuf();
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.str().find(secret), std::string::npos) << text.str();
  }
  // The Accept line must still appear, so an empty log cannot pass the secret checks.
  EXPECT_NE(text.str().find("Accept: */*"), std::string::npos) << text.str();
  Log::Get().Configure(LogSettings{});
}
