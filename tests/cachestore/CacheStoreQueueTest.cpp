/*
 * Tests CacheStore's write queue. Queue checks each entry at once and returns one error_code per
 * entry. Info, ReadBody and Count of the same store see queued entries before the store's thread
 * writes them, and that thread writes them for other connections and again on close. Later Put,
 * Remove and Queue calls on a URL override earlier ones. Lookups ignore case and find the bytewise
 * first URL. A queue past kMaxQueuedEntries is written by the caller before Queue returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/CacheStore.h"
#include "tests/support/TestSupport.h"

namespace {

// The header states the body length; Info later reports the body size, 11 for "queued body".
CacheEntry Entry(const std::string& url, const std::string& body) {
  CacheEntry e;
  e.url = url;
  e.header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  e.body = body;
  return e;
}

}  // namespace

TEST(CacheStore, QueuedEntriesAreFoundAtOnceAndWrittenByTheStoresThread) {
  kvtest::KvRootScope root;
  {
    auto store = CacheStore::Open(CacheStore::DefaultPath());
    ASSERT_TRUE(store);
    CacheStore& s = **store;
    // The entry with no URL fails with invalid_argument and the one over kMaxEntryBytes with
    // file_too_large. Neither is stored, which the Count of 2 below confirms.
    std::vector<CacheEntry> entries = {
        Entry("http://q/Page", "queued body"),
        Entry("", "no URL"),
        Entry("http://q/big", std::string(CacheStore::kMaxEntryBytes + 1, 'g')),
        Entry("http://q/two", "first"),
        Entry("http://q/two", "second"),  // replaces the one before
    };
    const std::vector<std::error_code> results = s.Queue(std::move(entries));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(results[1], std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(results[2], std::make_error_code(std::errc::file_too_large));
    EXPECT_FALSE(results[3]);
    EXPECT_FALSE(results[4]);
    // Whether or not the thread has written them yet.
    auto info = s.Info("http://Q/page");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, "http://q/Page");
    EXPECT_EQ(info->size, 11u);
    EXPECT_NE(info->last_access_time, 0);
    // ReadBody's second argument caps the bytes returned: 6 turns "queued body" into "queued".
    EXPECT_EQ(s.ReadBody("http://q/Page", 6), std::optional<std::string>("queued"));
    EXPECT_EQ(s.ReadBody("http://q/two", 100), std::optional<std::string>("second"));
    EXPECT_FALSE(s.Info("http://q/big"));
    // Another process's view: the thread writes them without being asked.
    auto other = CacheStore::Open(CacheStore::DefaultPath());
    ASSERT_TRUE(other);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return (*other)->Info("http://q/two").has_value(); },
                                  std::chrono::seconds(20)));
    EXPECT_EQ((*other)->ReadBody("http://q/two", 100), std::optional<std::string>("second"));
    EXPECT_EQ(s.Count(), 2u);
    // Closing the store writes what is still queued.
    ASSERT_FALSE(s.Queue({Entry("http://q/last", "at close")})[0]);
  }
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->ReadBody("http://q/last", 100), std::optional<std::string>("at close"));
  EXPECT_EQ((*store)->Count(), 3u);
}

// a is queued then Put, so the Put wins; b is queued then removed, so it is gone; c is Put then
// queued, so the queued body wins.
TEST(CacheStore, DirectWritesAndRemovalsOverrideWhatIsQueued) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  CacheStore& s = **store;
  ASSERT_FALSE(s.Queue({Entry("http://o/a", "queued")})[0]);
  ASSERT_FALSE(s.Put(Entry("http://o/a", "put later")));
  ASSERT_FALSE(s.Queue({Entry("http://o/b", "queued")})[0]);
  ASSERT_FALSE(s.Remove("http://o/b"));
  ASSERT_FALSE(s.Put(Entry("http://o/c", "put first")));
  ASSERT_FALSE(s.Queue({Entry("http://o/c", "queued later")})[0]);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as the store sees it" : "once written");
    EXPECT_EQ(s.ReadBody("http://o/a", 100), std::optional<std::string>("put later"));
    EXPECT_FALSE(s.Info("http://o/b"));
    EXPECT_EQ(s.ReadBody("http://o/c", 100), std::optional<std::string>("queued later"));
    EXPECT_EQ(s.Count(), 2u);  // writes the queue
  }
}

TEST(CacheStore, ALookupDifferingInCaseFindsTheFirstUrlOfStoreAndQueue) {
  // SQLite orders URLs bytewise: upper case first.
  struct Case {
    const char* stored;
    const char* queued;
    const char* found;
  } const cases[] = {
      {"http://x/P", "http://x/p", "http://x/P"},
      {"http://x/p", "http://x/P", "http://x/P"},
      {"http://x/P", "http://x/P", "http://x/P"},  // the queued copy is the newer
      {nullptr, "http://x/P", "http://x/P"},
      {"http://x/P", nullptr, "http://x/P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "-") + " / " + (c.queued ? c.queued : "-"));
    // A root of its own in each case, so entries from earlier cases cannot be found.
    kvtest::KvRootScope root;
    auto store = CacheStore::Open(CacheStore::DefaultPath());
    ASSERT_TRUE(store);
    CacheStore& s = **store;
    if (c.stored) {
      ASSERT_FALSE(s.Put(Entry(c.stored, "stored")));
    }
    if (c.queued) {
      ASSERT_FALSE(s.Queue({Entry(c.queued, "queued")})[0]);
    }
    // The body is "queued" only when the found URL is the queued spelling; with the same spelling
    // in both, the queued copy wins as the newer.
    const bool queued_copy = c.queued && std::string(c.queued) == c.found;
    auto info = s.Info("HTTP://X/p");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, c.found);
    EXPECT_EQ(s.ReadBody("HTTP://X/p", 100), std::optional<std::string>(queued_copy ? "queued" : "stored"));
  }
}

TEST(CacheStore, AFullQueueIsWrittenByTheCaller) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  std::vector<CacheEntry> entries;
  // One entry more than kMaxQueuedEntries.
  for (size_t i = 0; i <= CacheStore::kMaxQueuedEntries; ++i) entries.push_back(Entry("http://f/" + std::to_string(i), "b"));
  for (const auto& r : (*store)->Queue(std::move(entries))) EXPECT_FALSE(r);
  // Written before Queue returned: another connection sees every entry.
  auto other = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Count(), CacheStore::kMaxQueuedEntries + 1);
}
