/*
 * Tests HandsOffList, a list of values keyed by URL and timed by an injected millisecond clock. A
 * lookup ignores a trailing slash, entries expire after kLifetimeMs, the newest entry for a URL
 * wins, and URLs longer than kMaxUrlChars are stored cut.
 */
#include "system/HandsOffList.h"

#include <gtest/gtest.h>

#include <string>

TEST(HandsOffList, TrailingSlashAndExpiry) {
  uint64_t now = 5000;
  // The lambda reads now by reference, so changing now moves the list's clock forward.
  HandsOffList list([&] { return now; });
  EXPECT_FALSE(list.Add("", 9));
  ASSERT_TRUE(list.Add("http://a.example/dir/", 7));
  ASSERT_TRUE(list.Add("http://b.example/page", 8));
  struct Case {
    const char* url;
    uint32_t value;
  } const cases[] = {
      {"http://a.example/dir/", 7}, {"http://a.example/dir", 7},   {"http://b.example/page/", 8},
      {"http://b.example/page", 8}, {"http://a.example/dir//", 7}, {"http://a.example/di", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(list.Find(c.url), c.value);
  }
  // Age equal to kLifetimeMs still counts as alive.
  now += HandsOffList::kLifetimeMs;  // exactly 15 minutes old: still there
  EXPECT_EQ(list.Find("http://a.example/dir"), 7u);
  now += 1;
  // One millisecond later the lookup misses, and both entries, added at the same moment, have been
  // dropped from the list.
  EXPECT_EQ(list.Find("http://a.example/dir"), 0u);
  EXPECT_EQ(list.Size(), 0u);
}

TEST(HandsOffList, NewestFirstAndLongUrlsCut) {
  uint64_t now = 0;
  HandsOffList list([&] { return now; });
  list.Add("http://x/", 1);
  now = 10;
  list.Add("http://x/", 2);
  EXPECT_EQ(list.Find("http://x"), 2u);
  std::string longer = "http://y/" + std::string(9000, 'a');
  list.Add(longer, 3);
  // The stored key was cut to kMaxUrlChars, so the full URL misses while its first kMaxUrlChars
  // characters match.
  EXPECT_EQ(list.Find(longer), 0u);
  EXPECT_EQ(list.Find(longer.substr(0, HandsOffList::kMaxUrlChars)), 3u);
}
