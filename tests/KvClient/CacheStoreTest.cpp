/*
 * Tests the SQLite-backed page cache store and the BrowserCache read helpers that sit on it. Each
 * test runs under a KvRootScope, so the store's default path lands in a fresh root. Tests write
 * entries with Put, PutAll or Queue, then read them back through Info, ReadBody, ReadReference, or
 * the BrowserCache functions ReadCacheEntry and pceInfo. Some tests open the file directly through
 * the SQLite API to act as another connection, as an earlier build's writer, or as an integrity
 * checker. One test spawns itself as a child writer and kills it in the middle of writing.
 */
#include "cache/CacheStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "cache/BrowserCache.h"
#include "common/Md5Hex.h"
#include "platform/Clock.h"
#include "system/HttpDate.h"
#include "tests/support/TestSupport.h"

namespace {

// The header's Content-Length always matches the body. The expire and last-modified times are
// fixed milliseconds, and the access time is the value the eviction tests use to order entries.
CacheEntry Entry(const std::string& url, const std::string& body, int64_t access = 0) {
  CacheEntry e;
  e.url = url;
  e.header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nSet-Cookie: sid=SECRET\r\n\r\n";
  e.body = body;
  e.expire_time = 1118840400000;
  e.last_modified_time = 1118800000000;
  e.last_sync_time = 0;
  e.last_access_time = access;
  return e;
}

}  // namespace

TEST(CacheStore, KeepsEntriesAndFindsThemIgnoringCase) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  // Put returns an error value, and a false value means the entry was stored. The lookup ignores
  // case, yet Info reports the URL as it was stored.
  ASSERT_FALSE((*store)->Put(Entry("http://a.example/Page.html", "hello world")));
  auto info = (*store)->Info("http://A.EXAMPLE/page.html");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "http://a.example/Page.html");
  EXPECT_EQ(info->size, 11u);
  EXPECT_EQ(info->expire_time, 1118840400000);
  EXPECT_EQ((*store)->ReadBody("http://a.example/Page.html", 5), std::optional<std::string>("hello"));
  EXPECT_FALSE((*store)->Info("http://a.example/other"));
  // A second process's view: the same file opened again.
  auto again = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Count(), 1u);
  // Visited pages are the user's own: the store and SQLite's files beside it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    // The store file and SQLite's -wal and -shm files beside it must each have mode 0600.
    ASSERT_EQ(::stat((CacheStore::DefaultPath().string() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(CacheStore, StaysWithinItsSizeDroppingTheLeastRecentlyUsed) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath(), 3000);
  ASSERT_TRUE(store);
  CacheStore& s = **store;
  // The four bodies alone total 3200 bytes, over the 3000-byte size. At least one entry must go,
  // and the one with the lowest access time (1000) is x/1.
  ASSERT_FALSE(s.Put(Entry("http://x/1", std::string(800, 'a'), 1000)));
  ASSERT_FALSE(s.Put(Entry("http://x/2", std::string(800, 'b'), 2000)));
  ASSERT_FALSE(s.Put(Entry("http://x/3", std::string(800, 'c'), 3000)));
  ASSERT_FALSE(s.Put(Entry("http://x/4", std::string(800, 'd'), 4000)));
  EXPECT_LE(s.TotalBytes(), 3000u);
  EXPECT_FALSE(s.Info("http://x/1"));
  EXPECT_TRUE(s.Info("http://x/4"));
}

TEST(CacheStore, RefusesEntriesPastTheirLimits) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    CacheEntry entry;
  } const cases[] = {
      {"empty URL", Entry("", "x")},
      {"URL too long", Entry("http://x/" + std::string(CacheStore::kMaxUrlChars, 'u'), "x")},
      {"body too large", Entry("http://x/big", std::string(CacheStore::kMaxEntryBytes + 1, 'b'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must return a true error, and none may be stored. The long-URL case prefixes
    // kMaxUrlChars characters with the scheme and host, so it passes the limit. The body case is
    // one byte over kMaxEntryBytes.
    EXPECT_TRUE((*store)->Put(c.entry));
  }
  EXPECT_EQ((*store)->Count(), 0u);
}

TEST(CacheStore, PutAllStoresTheValidEntriesTogetherAndEvictsAfterThem) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath(), 3000);
  ASSERT_TRUE(store);
  CacheStore& s = **store;
  ASSERT_FALSE(s.Put(Entry("http://x/old", std::string(800, 'o'), 500)));
  const std::vector<CacheEntry> entries = {
      Entry("http://x/1", std::string(800, 'a'), 1000),
      Entry("", "no URL"),
      Entry("http://x/2", std::string(800, 'b'), 2000),
      Entry("http://x/big", std::string(CacheStore::kMaxEntryBytes + 1, 'g')),
      Entry("http://x/1", std::string(700, 'A'), 3000),  // replaces the first
      Entry("http://x/3", std::string(800, 'c'), 4000),
  };
  // PutAll returns one result per input, in order. Invalid entries get invalid_argument or
  // file_too_large, while the valid ones around them are still stored. Of the two x/1 entries, the
  // later one (700 bytes) is the one kept. The kept bodies total 2300 bytes, and adding the old
  // 800-byte entry would reach 3100, so eviction after the batch removes it.
  const std::vector<std::error_code> results = s.PutAll(entries);
  ASSERT_EQ(results.size(), entries.size());
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(results[3], std::make_error_code(std::errc::file_too_large));
  EXPECT_FALSE(results[4]);
  EXPECT_FALSE(results[5]);
  // The oldest entry went to make room; the later copy of x/1 is the one kept.
  EXPECT_LE(s.TotalBytes(), 3000u);
  EXPECT_FALSE(s.Info("http://x/old"));
  EXPECT_EQ(s.ReadBody("http://x/1", 1000), std::optional<std::string>(std::string(700, 'A')));
  EXPECT_TRUE(s.Info("http://x/2"));
  EXPECT_TRUE(s.Info("http://x/3"));
  EXPECT_TRUE(s.PutAll({}).empty());
  // Another connection sees them at once.
  auto again = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Count(), 3u);
}

TEST(BrowserCache, ReadCacheEntrySucceedsOnlyWithTheWholeSize) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->Put(Entry("http://a.example/x", "0123456789")));
  struct Case {
    const char* url;
    uint32_t size;
    bool ok;
    std::string appended;
  } const cases[] = {
      {"http://a.example/x", 10, true, "0123456789"},
      {"http://a.example/x", 4, true, "0123"},
      {"http://a.example/x", 11, false, ""},
      {"http://a.example/none", 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.size));
    ByteBuffer b;
    b.Append("pre:");
    // ReadCacheEntry appends exactly the asked number of bytes after what the buffer already
    // holds. Asking for 11 bytes of a 10-byte body fails and appends nothing, just as a missing
    // URL does.
    EXPECT_EQ(ReadCacheEntry(c.url, b, c.size, store->get()), c.ok);
    EXPECT_EQ(b.View(), "pre:" + c.appended);
  }
}

TEST(BrowserCache, EntryInfoGivesTicksAndTheParsedHeader) {
  kvtest::KvRootScope root;
  // Worked numbers for the tick conversion. The expire time is 3600000 ms after the clock's
  // calendar time, so its tick is 10000 + 3600000. The access time is 800000 ms before the
  // calendar time, giving 10000 - 800000. A last sync of 0 maps to kUnknownTick.
  kv::ManualClock clock(10000, 1118836800000);
  kv::ScopedClock use(clock);
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->Put(Entry("http://a.example/x", "body", 1118836000000)));
  std::unique_ptr<HttpHeader> h;
  CacheTimes t;
  ASSERT_TRUE(pceInfo(h, t, "http://a.example/X", true, store->get()));
  ASSERT_TRUE(h);
  auto* resp = dynamic_cast<HttpHeaderResp*>(h.get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Status(), 200);
  EXPECT_EQ(resp->ContentLength(), 4);
  EXPECT_EQ(t.size, 4u);
  EXPECT_EQ(t.expire, 10000 + 3600000);
  EXPECT_EQ(t.last_access, 10000 - 800000);
  EXPECT_EQ(t.last_sync, kUnknownTick);
  EXPECT_FALSE(pceInfo(h, t, "http://a.example/none", false, store->get()));
  // A stored header that is no header.
  CacheEntry bad = Entry("http://a.example/bad", "b");
  // The store accepts a header with no end, but pceInfo then fails and leaves the header pointer
  // empty.
  bad.header = "garbage without an end";
  ASSERT_FALSE((*store)->Put(bad));
  std::unique_ptr<HttpHeader> h2;
  EXPECT_FALSE(pceInfo(h2, t, "http://a.example/bad", false, store->get()));
  EXPECT_FALSE(h2);
}

TEST(CacheStore, AWriterKilledMidStreamLeavesAStoreThatOpensIntact) {
  // The child stores entries without end; it is killed while doing so.
  if (kvtest::IsChild()) {
    auto store = CacheStore::Open(CacheStore::DefaultPath());
    if (!store) std::exit(1);
    for (int i = 0;; ++i) {
      (void)(*store)->Put(Entry("http://site.test/" + std::to_string(i), std::string(3000 + i % 5000, 'x')));
    }
  }
  kvtest::KvRootScope root;
  const std::string filter = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                             std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The filter limits the child to this one test, and KV_ROOT points it at the parent's root, so
  // both processes use the same store file.
  const int pid = kvtest::SpawnSelf(filter, {{"KV_ROOT", root.path().string()}});
  ASSERT_GT(pid, 0);
  // Waiting until the WAL file passes 1 MiB ensures the kill lands during heavy writing and not
  // before the first write.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(CacheStore::DefaultPath().string() + "-wal", ec);
        return !ec && size > (1u << 20);
      },
      std::chrono::seconds(30)));
  ::kill(pid, SIGKILL);
  (void)kvtest::WaitChild(pid, std::chrono::seconds(10));
  auto store = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(store);
  // After the kill, the reopened store must still hold entries, and SQLite's integrity_check run
  // over a separate read-only connection must report "ok".
  EXPECT_GT((*store)->Count(), 0u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(CacheStore::DefaultPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

namespace {

// Runs SQL on the store's file as another program would (results of its last SELECT,
// one column, joined by '|'); "error" when it fails.
std::string RunSql(const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(CacheStore::DefaultPath().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return "error";
  }
  // The 5-second busy timeout makes this connection wait for the store's lock instead of failing
  // at once.
  sqlite3_busy_timeout(db, 5000);
  // Collects the first column of every row of every statement that returns rows. This is why the
  // setup script further down yields the journal mode before "made".
  auto collect = [](void* into, int, char** values, char**) {
    auto& text = *static_cast<std::string*>(into);
    if (!text.empty()) text += '|';
    text += values[0] ? values[0] : "NULL";
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &out, nullptr) != SQLITE_OK) out = "error";
  sqlite3_close(db);
  return out;
}

std::string StoredDigest(const std::string& url) {
  // An empty result means either no row came back or the digest is empty text. A NULL digest would
  // read as the word NULL.
  return RunSql("SELECT digest FROM entries WHERE url = '" + url + "'");
}

// How the proxy's builds before the digest column stored an entry.
std::string EarlierBuildsPut(const std::string& url, const std::string& body) {
  // Writes the row without the digest column, with an empty header blob and bytes set to the URL
  // length plus the body length. Success yields "" because the statement returns no rows.
  return RunSql(
      "INSERT INTO entries(url, header, body, expire, last_modified, last_sync, last_access, bytes)"
      " VALUES('" + url + "', x'', CAST('" + body + "' AS BLOB), 0, 0, 0, 1, " + std::to_string(url.size() + body.size()) +
      ") ON CONFLICT(url) DO UPDATE SET header = excluded.header, body = excluded.body,"
      " expire = excluded.expire, last_modified = excluded.last_modified, last_sync = excluded.last_sync,"
      " last_access = excluded.last_access, bytes = excluded.bytes");
}

}  // namespace

// A reference read hashes an entry's body once: the digest stays with the entry while
// its body stays the same, whoever writes it, and goes when the body changes.
TEST(CacheStore, AReferenceReadKeepsTheDigestWhileTheBodyStaysTheSame) {
  kvtest::KvRootScope root;
  auto opened = CacheStore::Open(CacheStore::DefaultPath());
  ASSERT_TRUE(opened);
  CacheStore& store = **opened;
  const std::string url = "http://a.example/page.html";
  const std::string first(5000, 'a'), second(6000, 'b'), queued(7000, 'c');
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string read_url;
    size_t size;
    std::optional<std::string> body;    // nothing: no reference
    std::optional<std::string> stored;  // the page's digest column afterwards (nothing: not checked)
  };
  // The cases run in order on one shared store, so each starts from the state the previous one
  // left. A new body, whether written by Put or by an earlier-format write, empties the stored
  // digest until the next reference read fills it again. A queued entry's digest is not checked in
  // the file, since its write may not have happened yet.
  const Case cases[] = {
      {"the first read makes the digest and keeps it", [&] { ASSERT_FALSE(store.Put(Entry(url, first))); }, url,
       first.size(), first, kv::Md5Hex(first)},
      {"the same bytes stored again keep it", [&] { ASSERT_FALSE(store.Put(Entry(url, first))); }, url, first.size(),
       first, kv::Md5Hex(first)},
      {"a read of another size finds nothing", [] {}, url, first.size() + 1, std::nullopt, kv::Md5Hex(first)},
      {"a lookup differing in case finds the entry", [] {}, "http://A.EXAMPLE/page.html", first.size(), first,
       kv::Md5Hex(first)},
      {"other bytes take the digest of the old ones away",
       [&] {
         ASSERT_FALSE(store.Put(Entry(url, second)));
         EXPECT_EQ(StoredDigest(url), "");
       },
       url, second.size(), second, kv::Md5Hex(second)},
      {"an earlier build's write of other bytes takes it away too",
       [&] {
         ASSERT_EQ(EarlierBuildsPut(url, first), "");
         EXPECT_EQ(StoredDigest(url), "");
       },
       url, first.size(), first, kv::Md5Hex(first)},
      // Written meanwhile or not: the store's thread takes its time.
      {"an entry still queued gives the digest of its own bytes",
       [&] { ASSERT_FALSE(store.Queue({Entry(url, queued)})[0]); }, url, queued.size(), queued, std::nullopt},
      {"no entry", [] {}, "http://a.example/none", 10, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto ref = store.ReadReference(c.read_url, c.size);
    ASSERT_EQ(ref.has_value(), c.body.has_value());
    if (ref) {
      EXPECT_EQ(ref->body, *c.body);
      EXPECT_EQ(ref->digest, kv::Md5Hex(*c.body));
    }
    if (c.stored) {
      EXPECT_EQ(StoredDigest(url), *c.stored);
    }
  }
  // The queued entry, once written, has the digest of its own bytes once it is read.
  EXPECT_EQ(store.Count(), 1u);
  const auto ref = store.ReadReference(url, queued.size());
  ASSERT_TRUE(ref);
  EXPECT_EQ(StoredDigest(url), kv::Md5Hex(queued));
}

// A store file of the builds before the digest column opens with its entries, and
// gets the column and its trigger.
TEST(CacheStore, AFileOfTheEarlierFormatOpensWithItsEntries) {
  kvtest::KvRootScope root;
  std::filesystem::create_directories(CacheStore::DefaultPath().parent_path());
  ASSERT_EQ(RunSql("PRAGMA journal_mode=WAL;"
                   "CREATE TABLE entries (url TEXT PRIMARY KEY, header BLOB NOT NULL, body BLOB NOT NULL,"
                   " expire INTEGER NOT NULL, last_modified INTEGER NOT NULL, last_sync INTEGER NOT NULL,"
                   " last_access INTEGER NOT NULL, bytes INTEGER NOT NULL);"
                   "CREATE INDEX entries_nocase ON entries(url COLLATE NOCASE);"
                   "CREATE INDEX entries_access ON entries(last_access);"
                   "SELECT 'made'"),
            "wal|made");
  const std::string url = "http://a.example/old.html";
  ASSERT_EQ(EarlierBuildsPut(url, "stored by an earlier build"), "");
  // The first open upgrades the file, and the second opens the upgraded file. Both must find the
  // 26-byte body and store its digest.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "upgraded" : "opened again");
    auto store = CacheStore::Open(CacheStore::DefaultPath());
    ASSERT_TRUE(store);
    auto info = (*store)->Info(url);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 26u);
    const auto ref = (*store)->ReadReference(url, 26);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->digest, kv::Md5Hex("stored by an earlier build"));
    EXPECT_EQ(StoredDigest(url), ref->digest);
  }
  // The upgrade must add the digest column exactly once, and the file must still pass SQLite's
  // integrity check.
  EXPECT_EQ(RunSql("SELECT count(*) FROM pragma_table_info('entries') WHERE name = 'digest'"), "1");
  EXPECT_EQ(RunSql("PRAGMA integrity_check"), "ok");
}
