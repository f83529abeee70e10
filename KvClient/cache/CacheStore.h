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
// second, so the caller never waits for the disk. Entries handed over with Queue are
// written by that thread too; lookups find them from the moment they are queued. A
// crash of the program or the machine may lose the last entries, never the store.
//
// An entry keeps the MD5 digest of its body once a reference read has made it
// (ReadReference), so that later reads need not hash the body again; whoever rewrites
// the body with other bytes clears it (a trigger of the file, which older builds of
// the proxy run too).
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
  // How long queued entries gather before the store's thread writes them together.
  static constexpr std::chrono::milliseconds kWriteDelay{10};
  // How much may wait in the queue before Queue writes on the caller's thread.
  static constexpr size_t kMaxQueuedEntries = 1024;
  static constexpr size_t kMaxQueuedBytes = 8u << 20;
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
  // Put for several entries without waiting for the write: the store's thread writes
  // them (together with those queued within kWriteDelay), lookups see them at once. The result of each entry's
  // limits, in order; an entry refused there is not kept. When much is waiting
  // already, the caller writes it before returning.
  std::vector<std::error_code> Queue(std::vector<CacheEntry> entries);
  // The entry without its body: the URL itself, else one that differs only in case.
  std::optional<CacheEntry> Info(std::string_view url);
  // The first `size` bytes of the body (fewer when the body is shorter); marks the
  // entry used now. Nothing when there is no entry.
  std::optional<std::string> ReadBody(std::string_view url, size_t size);
  // A body with the MD5 digest of it (32 upper-case hexadecimal digits).
  struct Reference {
    std::string body;
    std::string digest;
  };
  // The entry's body, found as ReadBody finds it, when it holds exactly `size` bytes,
  // with its digest: the one kept with the entry, else made now and kept. Marks the
  // entry used now. Nothing when there is no such entry.
  std::optional<Reference> ReadReference(std::string_view url, size_t size);
  std::error_code Remove(std::string_view url);
  // Calls visit with every entry (without its body: URL, times, size) in URL order,
  // at most max_entries of them; false when the store could not be read. This and the
  // totals below write what is queued first.
  bool ForEachEntry(const std::function<void(const CacheEntry&)>& visit, size_t max_entries);
  // Bytes held (URLs, headers and bodies).
  uint64_t TotalBytes();
  size_t Count();

 private:
  // One SQLite connection with its kept statements.
  class Connection;
  // Entries queued and not yet written, by URL (a later one replaces an earlier);
  // found by a string_view without a copy.
  struct UrlHash {
    using is_transparent = void;
    size_t operator()(std::string_view url) const { return std::hash<std::string_view>{}(url); }
  };
  using Waiting = std::unordered_map<std::string, std::shared_ptr<const CacheEntry>, UrlHash, std::equal_to<>>;

  CacheStore(std::unique_ptr<Connection> reader, std::unique_ptr<Connection> writer,
             std::unique_ptr<Connection> checkpointer, uint64_t max_store_bytes);
  static std::error_code CheckLimits(const CacheEntry& entry);
  // Adds the digest column and its trigger to a file made by an earlier build.
  static bool UpgradeSchema(Connection& writer);
  // What a body lookup found: a waiting entry, else the store's entry (its URL, the
  // body's first bytes and the kept digest).
  struct BodyFound {
    std::shared_ptr<const CacheEntry> waiting;
    std::string url;
    std::string body;
    std::string digest;
  };
  // The entry ReadBody reads, with up to `size` bytes of a stored body.
  std::optional<BodyFound> FindBody(std::string_view url, size_t size);
  // Marks the entry used now and keeps the digest made of body when the entry still
  // holds that body and has none (digest empty: only the mark).
  void TouchLocked(std::string_view url, std::string_view digest, std::string_view body);
  // Inserts the entries and evicts what no longer fits, in one transaction (write_mu_).
  std::error_code StoreLocked(std::span<const CacheEntry* const> entries);
  std::error_code InsertLocked(const CacheEntry& entry);
  std::error_code EvictLocked();
  std::optional<CacheEntry> InfoLocked(std::string_view url);
  std::optional<std::string> FindUrlLocked(std::string_view url);
  // The stored URL that differs from url only in case (the first, in order).
  std::optional<std::string> FindUrlNoCaseLocked(std::string_view url);
  // The waiting entry of url itself, and the first (in URL order) of those that
  // differ from it only in case; nulls for none.
  struct WaitingMatches {
    std::shared_ptr<const CacheEntry> exact;
    std::shared_ptr<const CacheEntry> no_case;
    // The case-blind match when it, not the store's entry stored_url (null: none),
    // answers a lookup of url: the URL itself wins, else the first in URL order, the
    // waiting copy being the newer of one URL. Null when the store's entry answers.
    const CacheEntry* NoCaseOver(std::string_view url, const std::string* stored_url) const;
  };
  WaitingMatches FindWaiting(std::string_view url) const;
  // Drops queued entries of these URLs (write_mu_ held: a direct write replaces them).
  void DropQueued(std::span<const CacheEntry* const> entries);
  void DropQueuedLocked(std::string_view url);  // pending_mu_ held
  // Writes what is queued now, on the calling thread.
  void WriteQueued();
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
  void RunWriter();

  // Lookups read with their own connection, so that a write in progress does not hold
  // them up.
  std::mutex mu_;
  std::unique_ptr<Connection> reader_;
  // Every write goes through this connection.
  std::mutex write_mu_;
  std::unique_ptr<Connection> writer_;
  uint64_t max_store_bytes_;
  // What the store's thread has to do, and its own connection for checkpoints.
  // Lock order: write_mu_ before pending_mu_.
  mutable std::mutex pending_mu_;
  Waiting queued_;   // not taken yet
  Waiting writing_;  // being written (write_mu_ held)
  size_t queued_bytes_ = 0;
  std::chrono::steady_clock::time_point write_at_;  // when the queue is written
  std::unique_ptr<Connection> checkpointer_;
  std::condition_variable wake_;
  bool checkpoint_due_ = false;
  std::chrono::steady_clock::time_point checkpoint_at_;
  bool stopping_ = false;
  std::thread thread_;
};
