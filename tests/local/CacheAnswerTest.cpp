// Answers from the URL cache: which conditional requests are answered "304 Not
// Modified" by the proxy itself, and what the answer carries.
#include <gtest/gtest.h>

#include "LocalTestSupport.h"
#include "cache/CacheStore.h"
#include "filters/FilterGenerator.h"
#include "system/HttpDate.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int64_t kHour = 3600000;
// The agent that every qualifying case sends; the case built on kFirefox is expected to get no
// answer from the store.
constexpr const char* kMsie = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n";
constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n";

// The copy each case writes to the store; the defaults are: synced 2 hours ago, stable for 1000
// hours before that, an 8000-byte body, no extra header lines and no expiry.
struct Stored {
  int64_t synced_hours_ago = 2;
  int64_t stable_hours = 1000;  // last check - last modified
  size_t size = 8000;
  std::string extra;            // further header lines
  int64_t expire_hours = 0;     // 0: none
};

}  // namespace

// Each case writes one entry to a new store, runs a FilterGenerator over a conditional GET for the
// same URL, and checks whether the proxy itself answered 304 and what that answer holds.
TEST(CacheAnswer, ConditionalRequestsAnsweredFromTheStore) {
  struct Case {
    const char* name;
    Stored stored;
    std::string lines;  // request lines besides Host
    // When false, the If-Modified-Since date is one hour before the stored Last-Modified.
    bool since_matches = true;
    bool answered;
    bool warning = false;
  };
  const std::string ims = "If-Modified-Since: @LM@\r\n";
  const std::string ie = std::string(kMsie) + ims;
  const Case cases[] = {
      {"fresh copy, validator matches", {}, ie, true, true},
      {"browser other than Internet Explorer", {}, std::string(kFirefox) + ims, true, false},
      {"browser's copy older than the stored one", {}, ie, false, false},
      {"entity tag matches", {}, ie + "If-None-Match: \"v1\"\r\n", true, true},
      {"entity tag of another copy", {}, ie + "If-None-Match: \"v0\"\r\n", true, false},
      {"fresh copy asked for", {}, ie + "Pragma: no-cache\r\n", true, false},
      {"ranged request", {}, ie + "Range: bytes=0-9\r\n", true, false},
      {"stable only 30 minutes, checked 2 days ago", {48, 0, 8000, "", 0}, ie, true, false},
      {"stored cookie", {2, 1000, 8000, "Set-Cookie: a=b\r\n", 0}, ie, true, false},
      {"stored expiry", {2, 1000, 8000, "", 5}, ie, true, false},
      {"body of one byte", {2, 1000, 1, "", 0}, ie, true, false},
      {"body past the size limit", {2, 1000, 51201, "", 0}, ie, true, false},
      {"checked 30 hours ago: warned", {30, 10000, 8000, "", 0}, ie, true, true, true},
      {"older than the browser's max-age: warned", {2, 1000, 8000, "", 0}, ie + "Cache-Control: max-age=60\r\n",
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens cache.db under the path of its own KvRootScope.
    kvtest::KvRootScope root;
    auto store = CacheStore::Open(root.path() / "cache.db");
    ASSERT_TRUE(store);
    const int64_t now = NowCalendarMs();
    const int64_t synced = now - c.stored.synced_hours_ago * kHour;
    // Worked example with the defaults: synced = now - 2 h and modified = synced - 1000 h. For the
    // "30 minutes" case: synced = now - 48 h and modified = synced - 30 min.
    const int64_t modified = synced - (c.stored.stable_hours == 0 ? kHour / 2 : c.stored.stable_hours * kHour);
    const std::string url = "http://pics.test/photo.gif";
    CacheEntry e;
    e.url = url;
    e.header = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nLast-Modified: " + FormatHttpDate(modified) +
               "\r\nETag: \"v1\"\r\n" + c.stored.extra + "\r\n";
    e.body = std::string(c.stored.size, 'g');
    e.last_modified_time = modified;
    e.last_sync_time = synced;
    // An expire_time of 0 stands for no expiry; the "stored expiry" case sets it 5 hours ahead.
    e.expire_time = c.stored.expire_hours ? now + c.stored.expire_hours * kHour : 0;
    // The case stops here if Put returns a true value.
    ASSERT_FALSE((*store)->Put(e));

    std::string lines = c.lines;
    const std::string lm = FormatHttpDate(c.since_matches ? modified : modified - kHour);
    lines.replace(lines.find("@LM@"), 4, lm);
    localtest::Env env;
    env.settings.EnableAcceleration = false;
    // The random source always gives 1.0, so the outcome is fixed. Going by the freshness tests, a
    // draw of 1.0 fails only when the computed bound reaches 1. An example is the 48-hour-old copy
    // that was stable for only 30 minutes.
    FilterGenerator g(env.Make(), store->get(), FreshnessRandom([] { return 1.0; }));
    auto t = localtest::WithRequest(localtest::Get(url, lines));
    g.Process(*t, nullptr, nullptr);
    const localtest::Answer a = localtest::AnswerOf(*t);
    EXPECT_EQ(a.present, c.answered) << a.header;
    if (!c.answered) {
      // A request the store did not answer must still be marked first_pass.
      EXPECT_TRUE(t->req()->first_pass);
      continue;
    }
    // rfind with position 0 checks that the header begins with this status line.
    EXPECT_EQ(a.header.rfind("HTTP/1.1 304 Not Modified KvC\r\n", 0), 0u) << a.header;
    EXPECT_NE(a.header.find("ETag: \"v1\"\r\n"), std::string::npos);
    // Date carries the time of the last sync, not the current time.
    EXPECT_NE(a.header.find("Date: " + FormatHttpDate(synced) + "\r\n"), std::string::npos) << a.header;
    // With the default 2 hours this looks for "Age: 7200".
    const std::string age = "Age: " + std::to_string(c.stored.synced_hours_ago * 3600);
    EXPECT_NE(a.header.find(age), std::string::npos) << a.header;
    // The Warning line is expected only in the two warned cases: a copy synced 30 hours ago, and a
    // 2-hour-old copy asked for with max-age=60.
    EXPECT_EQ(a.header.find("Warning: 113 (KvC) From Cache\r\n") != std::string::npos, c.warning) << a.header;
    EXPECT_TRUE(a.body.empty());
    EXPECT_FALSE(t->req()->first_pass);
    EXPECT_EQ(t->timing.type, TimeData::kCached);
  }
}

// One FilterGenerator serves every case. Only env.config.HandleCache changes between calls, so the
// "HandleCache off" case relies on CacheAnswerKind reading the config on each call.
TEST(CacheAnswer, OnlyConditionalGetsOfCodeAndMediaQualify) {
  localtest::Env env;
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(root.path() / "cache.db");
  ASSERT_TRUE(store);
  FilterGenerator g(env.Make(), store->get());
  // Internet Explorer 5 and later send "Accept: */*" for what is not a page.
  const std::string ims =
      std::string(kMsie) + "Accept: */*\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  struct Case {
    const char* name;
    std::string request;
    int handle_cache;
    int kind;
  };
  // Only the conditional GETs of the .js and .jpg URLs, with HandleCache 1 and the MSIE 6 agent,
  // expect a kind other than kCacheNone.
  const Case cases[] = {
      {"script", localtest::Get("http://a.test/s.js", ims), 1, FilterGenerator::kCacheCode},
      {"image", localtest::Get("http://a.test/i.jpg", ims), 1, FilterGenerator::kCacheMedia},
      {"page", localtest::Get("http://a.test/p.html", ims), 1, FilterGenerator::kCacheNone},
      {"unconditional", localtest::Get("http://a.test/i.jpg", kMsie), 1, FilterGenerator::kCacheNone},
      {"HandleCache off", localtest::Get("http://a.test/i.jpg", ims), 0, FilterGenerator::kCacheNone},
      {"Internet Explorer 3",
       localtest::Get("http://a.test/i.jpg",
                      "User-Agent: Mozilla/2.0 (compatible; MSIE 3.02)\r\nIf-Modified-Since: x\r\n"),
       1, FilterGenerator::kCacheNone},
      {"POST", "POST http://a.test/i.jpg HTTP/1.1\r\nHost: a.test\r\n" + ims + "Content-Length: 0\r\n\r\n", 1,
       FilterGenerator::kCacheNone},
      {"no-store", localtest::Get("http://a.test/i.jpg", ims + "Cache-Control: no-store\r\n"), 1,
       FilterGenerator::kCacheNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.config.HandleCache = c.handle_cache;
    auto t = localtest::WithRequest(c.request);
    EXPECT_EQ(g.CacheAnswerKind(*t), c.kind);
  }
}
