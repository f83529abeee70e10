/*
 * Tests for the reference-page lookup: KvCache scores how alike two URLs are and weighs entries by
 * size, UrlMap admits page-like URLs and picks the most similar neighbour of a request, and
 * tryRefCache uses both to attach a cached reference page to a transaction. Entries reach a UrlMap
 * either through Offer or through populate from a CacheStore. The fixture's store is filled first,
 * then read into a map, then queried per request.
 */
#include "refcache/UrlMap.h"

#include <gtest/gtest.h>

#include "RouteTestSupport.h"
#include "cache/CacheStore.h"
#include "common/Md5Hex.h"
#include "platform/Clock.h"
#include "refcache/RefCache.h"
#include "tests/support/TestSupport.h"

namespace {

// Times are in milliseconds: 3600 × 1000 is one hour.
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

// The entry is stamped with the current time, so its age is zero and only its URL and size decide
// whether UrlMap admits it.
CacheEntry Entry(const std::string& url, size_t size, char fill = 'x') {
  CacheEntry e;
  e.url = url;
  e.header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  e.body = std::string(size, fill);
  e.last_access_time = kv::CalendarNowMs();
  return e;
}

}  // namespace

TEST(KvCache, CoincideWeighsMatchedPathCharacters) {
  const std::string head = "http://h.test/abcdefghijklmnopqrs";  // path: 20 characters before '?'
  const std::string u1 = head + "?abcdefgX";
  const std::string u2 = head + "?abcdefgY";  // path of 29 characters, 28 of them matched
  // Each of the 20 matched path characters counts 1, the matched '?' counts 1, and each of the 7
  // matched query characters counts 0.25, giving 22.75. The check scales this by 0.9 plus 0.1
  // times the matched share of the length.
  const double d = 20 + 1 + 7 * 0.25;
  EXPECT_DOUBLE_EQ(KvCache::coincide(u1, u2), d * (0.1 * 28.0 / 29.0 + 0.9));
  // No '?' matched: the other length term.
  EXPECT_DOUBLE_EQ(KvCache::coincide("http://h.test/abcX", "http://h.test/abcY"), 4 * (0.25 * 4.0 / 5.0 + 0.75));
  // Other hosts with the same tail: one hundredth.
  EXPECT_DOUBLE_EQ(KvCache::coincide("http://www.news.example.com/abcX", "http://img.example.com/abcY"),
                   0.01 * KvCache::coincide("http://h.test/abcX", "http://h.test/abcY"));
  struct Case {
    const char* a;
    const char* b;
  };
  // Pairs that must score zero: hosts with different tails, https URLs even when identical, a URL
  // with no path, and a non-http scheme.
  const Case zero[] = {
      {"http://a.test/x", "http://b.other/x"},
      {"https://h.test/x", "https://h.test/x"},
      {"http://h.test", "http://h.test/x"},
      {"http://h.test/x", "ftp://h.test/x"},
  };
  for (const Case& c : zero) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(KvCache::coincide(c.a, c.b), 0);
  }
  // The tail is the last two dot-separated labels, so "a.b.co.uk" gives "b.co.uk" rather than a
  // registrable domain.
  EXPECT_EQ(KvCache::HostTail("www.news.example.com"), "example.com");
  EXPECT_EQ(KvCache::HostTail("example.com"), "example.com");
  EXPECT_EQ(KvCache::HostTail("a.b.co.uk"), "b.co.uk");
}

// The table pins the shape: 0 below 2048 bytes, 0.5 from 2048 through 8192, then size/16384 (12288
// gives 0.75), capped at 1 from 16384 on.
TEST(KvCache, SizeFactor) {
  struct Case {
    uint32_t size;
    double factor;
  };
  const Case cases[] = {{0, 0}, {1000, 0}, {2047, 0}, {2048, 0.5}, {4096, 0.5}, {8192, 0.5},
                        {12288, 0.75}, {16383, 16383.0 / 16384}, {16384, 1}, {500000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_DOUBLE_EQ(KvCache::SizeFactor(c.size), c.factor);
  }
}

// Admission as the table pins it: html, directory, swf and extensionless paths pass; gif, js and
// https are refused. The size must lie strictly between 2048 and 524288. The age limit lies
// between 29 and 31 days, or between 2 and 4 days when the URL has a query.
TEST(UrlMap, AdmitsPageLikeUrlsOfModerateSizeAndAge) {
  const int64_t now = 100 * kDay;
  struct Case {
    const char* url;
    uint32_t size;
    int64_t age;
    bool admitted;
  };
  const Case cases[] = {
      {"http://h.test/a.html", 4000, 0, true},
      {"http://h.test/dir/", 4000, 0, true},
      {"http://h.test/movie.swf", 4000, 0, true},
      {"http://h.test/data", 4000, 0, true},
      {"http://h.test/a.gif", 4000, 0, false},
      {"http://h.test/a.js", 4000, 0, false},
      {"https://h.test/a.html", 4000, 0, false},
      {"http://h.test/a.html", 2048, 0, false},
      {"http://h.test/a.html", 2049, 0, true},
      {"http://h.test/a.html", 524287, 0, true},
      {"http://h.test/a.html", 524288, 0, false},
      {"http://h.test/a.html", 4000, 29 * kDay, true},
      {"http://h.test/a.html", 4000, 31 * kDay, false},
      {"http://h.test/a.php?x=1", 4000, 2 * kDay, true},
      {"http://h.test/a.php?x=1", 4000, 4 * kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.size));
    EXPECT_EQ(UrlMap::Admits(c.url, now - c.age, c.size, now), c.admitted);
  }
  UrlMap map;
  // Offering the same URL again keeps one entry and overwrites its size and from_cache with the
  // later values.
  EXPECT_TRUE(map.Offer("http://h.test/a.html", now, 4000, 1, now));
  EXPECT_TRUE(map.Offer("http://h.test/a.html", now, 5000, 0, now));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.entries().begin()->second.size, 5000u);
  EXPECT_EQ(map.entries().begin()->second.from_cache, 0);
}

// Of the candidates, other.test scores zero (different host tail), sport/x.html matches less of
// the path than news/a.html, and news/b.html is halved by its size.
TEST(UrlMap, SelectsTheMostSimilarNeighbour) {
  const int64_t now = kv::CalendarNowMs();
  UrlMap map;
  map.Offer("http://h.test/news/a.html", now, 20000, 1, now);
  map.Offer("http://h.test/news/b.html", now, 4096, 1, now);  // counts half
  map.Offer("http://h.test/sport/x.html", now, 20000, 1, now);
  map.Offer("http://other.test/news/c.html", now, 20000, 1, now);
  auto best = map.selectBestUri("http://h.test/news/c.html");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->url, "http://h.test/news/a.html");
  EXPECT_EQ(map.size(), 4u);  // the request's own entry is gone again
  // Only the same URL: itself is skipped.
  UrlMap one;
  one.Offer("http://h.test/news/c.html", now, 20000, 1, now);
  EXPECT_FALSE(one.selectBestUri("http://h.test/news/c.html"));
  // Images do not search.
  EXPECT_FALSE(map.selectBestUri("http://h.test/news/c.gif"));
  UrlMap none;
  EXPECT_FALSE(none.selectBestUri("http://h.test/news/a.html"));
}

TEST(UrlMap, SearchLooksAtNoMoreThanSevenNeighbours) {
  const int64_t now = kv::CalendarNowMs();
  UrlMap map;
  // The best match sorts far before the request, behind more than three others.
  map.Offer("http://h.test/p/aaaa.html", now, 20000, 1, now);
  for (int i = 0; i < 5; ++i) map.Offer("http://h.test/q" + std::to_string(i) + ".html", now, 20000, 1, now);
  auto best = map.selectBestUri("http://h.test/p/aaab.html");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->url, "http://h.test/p/aaaa.html");  // one back: within reach
  // p/b0 to p/b3 sort between p/aaaa.html and the request p/c.html, so the old best match ends up
  // five positions back.
  for (int i = 0; i < 4; ++i) map.Offer("http://h.test/p/b" + std::to_string(i) + ".html", now, 20000, 1, now);
  best = map.selectBestUri("http://h.test/p/c.html");
  ASSERT_TRUE(best);
  EXPECT_NE(best->url, "http://h.test/p/aaaa.html");  // five back: out of reach
}

// Each test gets its own root folder and a fresh cache.db; the ASSERT in SetUp ends the test when
// the store cannot be opened.
class RefCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CacheStore::Open(root_.path() / "cache.db");
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  kvtest::KvRootScope root_;
  std::unique_ptr<CacheStore> store_;
};

// Of the three stored entries only a.html is admitted: the gif by its type, c.html by its 100-byte
// size. Entries read from the store carry from_cache 1. ResponseFinished adds a page seen later.
TEST_F(RefCacheTest, PopulateReadsTheCacheIntoTheMap) {
  ASSERT_FALSE(store_->Put(Entry("http://h.test/a.html", 4000)));
  ASSERT_FALSE(store_->Put(Entry("http://h.test/b.gif", 4000)));
  ASSERT_FALSE(store_->Put(Entry("http://h.test/c.html", 100)));
  UrlMap map;
  map.populate(store_.get());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.entries().begin()->second.from_cache, 1);
  map.ResponseFinished("http://h.test/d.html", 9000);
  EXPECT_EQ(map.size(), 2u);
}

// Level 1 never attaches a reference. Level 2 attaches only the same URL. Level 3 also searches
// for a similar cached page. An exact match too small for the map yields nothing and starts no
// search.
TEST_F(RefCacheTest, ReferenceIsTheSameUrlOrTheMostSimilarCachedPage) {
  const std::string similar = "http://h.test/news/a.html";
  ASSERT_FALSE(store_->Put(Entry(similar, 20000, 's')));
  ASSERT_FALSE(store_->Put(Entry("http://h.test/news/small.html", 1024, 'm')));
  ASSERT_FALSE(store_->Put(Entry("http://h.test/news/big.html", 5000, 'b')));
  UrlMap map;
  map.populate(store_.get());
  struct Case {
    const char* name;
    std::string url;
    int level;
    const char* reference;  // nullptr: none
    char fill;
    size_t size;
  };
  const Case cases[] = {
      {"level 1: none", "http://h.test/news/big.html", 1, nullptr, 0, 0},
      {"same URL", "http://h.test/news/big.html", 2, "http://h.test/news/big.html", 'b', 5000},
      {"same URL of 1,024 bytes: none, no search", "http://h.test/news/small.html", 3, nullptr, 0, 0},
      {"level 2: no similar search", "http://h.test/news/b.html", 2, nullptr, 0, 0},
      {"similar page", "http://h.test/news/b.html", 3, "http://h.test/news/a.html", 's', 20000},
      {"origin-form request", "/news/b.html", 3, "http://h.test/news/a.html", 's', 20000},
      {"nothing similar", "http://elsewhere.test/z.html", 3, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Origin-form requests are written out by hand because Get takes the host from after "//"; the
    // lookup must then take the host from the Host line.
    std::string text = c.url.starts_with("/") ? "GET " + c.url + " HTTP/1.1\r\nHost: h.test\r\n\r\n"
                                              : routetest::Get(c.url);
    auto t = routetest::WithRequest(text);
    tryRefCache(*t, map, c.level, store_.get());
    if (!c.reference) {
      EXPECT_FALSE(t->referencePage);
      continue;
    }
    ASSERT_TRUE(t->referencePage);
    EXPECT_EQ(t->referencePage->url, c.reference);
    std::string body(c.size, c.fill);
    EXPECT_EQ(t->referencePage->body.View(), body);
    // The reference carries the MD5 of its body as 32 hex characters, checked against the body
    // rebuilt from the fill character and size.
    EXPECT_EQ(t->referencePage->digest, kv::Md5Hex(body));
    EXPECT_EQ(t->referencePage->digest.size(), 32u);
  }
}
