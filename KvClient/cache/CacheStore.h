#pragma once
// The product's own URL cache: the responses the proxy delivered to the browser, kept
// in one SQLite file in the data folder, with the lookups of the browser's cache that
// the proxy makes. Bounded: after every store the entries least recently used go
// until the whole store fits again.
//
// Several processes may use one store at once (WAL, busy time-out). Times are
// calendar milliseconds since 1970 (UTC); 0 means "no time".
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  CacheStore(sqlite3* db, uint64_t max_store_bytes) : db_(db), max_store_bytes_(max_store_bytes) {}
  std::error_code EvictLocked();
  std::optional<std::string> FindUrlLocked(std::string_view url);

  std::mutex mu_;
  sqlite3* db_;
  uint64_t max_store_bytes_;
};
