#pragma once
// The product's own URL cache: the responses the proxy delivered to the browser, kept
// in one SQLite file in the data folder, with the lookups of the browser's cache that
// the proxy makes. Bounded: after every store the entries least recently used go
// until the whole store fits again.
//
// Several processes may use one store at once (WAL, busy time-out). Times are
// calendar milliseconds since 1970 (UTC); 0 means "no time".
//
// Durability fits a disposable cache: a store commits to the write-ahead log without
// waiting for the disk (synchronous=NORMAL), and a thread of the store's own moves
// the log into the database (checkpoints, with their disk syncs) at most once a
// second, so the caller never waits for the disk. A crash of the program or the
// machine may lose the last entries, never the store.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Result.h"

struct CacheEntry {
  std::string url;
  std::string header;  // the stored response header text, blank line included
  std::string body;
  int64_t expire_time = 0;
  int64_t last_modified_time = 0;
  int64_t last_sync_time = 0;
  int64_t last_access_time = 0;
  uint64_t size = 0;  // body bytes (filled by the store)
};

class CacheStore {
 public:
  static constexpr uint64_t kDefaultMaxStoreBytes = 64ull << 20;
  static constexpr size_t kMaxEntryBytes = 8u << 20;
  static constexpr size_t kMaxUrlChars = 8190;
  static constexpr size_t kMaxHeaderBytes = 20480;
  static constexpr int kBusyTimeoutMs = 2000;
  // How long commits gather before the log goes into the database.
  static constexpr std::chrono::milliseconds kCheckpointDelay{1000};
  // "urlcache.db" in the data folder.
  static std::filesystem::path DefaultPath();

  static kv::Result<std::unique_ptr<CacheStore>> Open(const std::filesystem::path& file,
                                                      uint64_t max_store_bytes = kDefaultMaxStoreBytes);
  // The process's store (opened on first use in the data folder); null when it
  // cannot be opened.
  static CacheStore* Default();
  // Closes the process's store (tests that change KV_ROOT).
  static void ResetDefault();

  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Stores or replaces the entry of its URL; refused (EINVAL / EFBIG) when the URL,
  // header or body pass their limits. Evicts the least recently used entries until the
  // store holds at most max_store_bytes. A zero last-access time becomes now.
  std::error_code Put(const CacheEntry& entry);
  // Put for several entries, in order, committed together (one disk write for all);
  // the result of each, in the same order.
  std::vector<std::error_code> PutAll(const std::vector<CacheEntry>& entries);
  // The entry without its body: the URL itself, else one that differs only in case.
  std::optional<CacheEntry> Info(std::string_view url);
  // The first `size` bytes of the body (fewer when the body is shorter); marks the
  // entry used now. Nothing when there is no entry.
  std::optional<std::string> ReadBody(std::string_view url, size_t size);
  std::error_code Remove(std::string_view url);
  // Calls visit with every entry (without its body: URL, times, size) in URL order,
  // at most max_entries of them; false when the store could not be read.
  bool ForEachEntry(const std::function<void(const CacheEntry&)>& visit, size_t max_entries);
  // Bytes held (URLs, headers and bodies).
  uint64_t TotalBytes();
  size_t Count();

 private:
  CacheStore(sqlite3* db, sqlite3* checkpoint_db, uint64_t max_store_bytes);
  static std::error_code CheckLimits(const CacheEntry& entry);
  // Inserts the entries and evicts what no longer fits, in one transaction.
  std::error_code StoreLocked(std::span<const CacheEntry* const> entries);
  std::error_code InsertLocked(const CacheEntry& entry);
  std::error_code EvictLocked();
  std::optional<CacheEntry> InfoLocked(std::string_view url);
  // Runs a statement that returns no rows; false when it failed.
  bool RunLocked(const char* sql);
  // The connection's statement for sql (a string literal), prepared on first use and
  // kept; null when it does not prepare.
  sqlite3_stmt* Prepared(const char* sql);
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
  void RunCheckpoints();
  std::optional<std::string> FindUrlLocked(std::string_view url);
  // The stored URL that differs from url only in case (the first, in order).
  std::optional<std::string> FindUrlNoCaseLocked(std::string_view url);

  std::mutex mu_;
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  uint64_t max_store_bytes_;
  // The checkpoint thread, its own connection and what wakes it.
  sqlite3* checkpoint_db_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;
};
