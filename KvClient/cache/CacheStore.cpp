#include "cache/CacheStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {

std::error_code SqlError() { return std::make_error_code(std::errc::io_error); }

// One use of a kept statement: reset and its parameters cleared on every path.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  ~Statement() {
    if (!st_) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  void Text(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Blob(int i, std::string_view s) {
    sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  int Step() { return sqlite3_step(st_); }
  int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }
  std::string ColText(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::mutex g_default_mu;
std::unique_ptr<CacheStore> g_default;
bool g_default_tried = false;

}  // namespace

std::filesystem::path CacheStore::DefaultPath() { return kv::DataFolder() / "urlcache.db"; }

kv::Result<std::unique_ptr<CacheStore>> CacheStore::Open(const std::filesystem::path& file, uint64_t max_store_bytes) {
  // Visited addresses and pages: private to the user, and so are SQLite's -wal and
  // -shm, which take the file's mode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kv::LastErrno();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077)) ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (mu_ guards db_, the checkpoint
  // thread alone uses its own), so SQLite's own locking is not needed.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return SqlError();
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL") ||
      !Exec(db, "PRAGMA wal_autocheckpoint=0") ||
      !Exec(db,
            "CREATE TABLE IF NOT EXISTS entries ("
            " url TEXT PRIMARY KEY, header BLOB NOT NULL, body BLOB NOT NULL,"
            " expire INTEGER NOT NULL, last_modified INTEGER NOT NULL, last_sync INTEGER NOT NULL,"
            " last_access INTEGER NOT NULL, bytes INTEGER NOT NULL)") ||
      !Exec(db, "CREATE INDEX IF NOT EXISTS entries_nocase ON entries(url COLLATE NOCASE)") ||
      !Exec(db, "CREATE INDEX IF NOT EXISTS entries_access ON entries(last_access)")) {
    sqlite3_close(db);
    return SqlError();
  }
  sqlite3* checkpoint_db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &checkpoint_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(checkpoint_db);
    sqlite3_close(db);
    return SqlError();
  }
  sqlite3_busy_timeout(checkpoint_db, kBusyTimeoutMs);
  return std::unique_ptr<CacheStore>(new CacheStore(db, checkpoint_db, max_store_bytes));
}

CacheStore::CacheStore(sqlite3* db, sqlite3* checkpoint_db, uint64_t max_store_bytes)
    : db_(db), max_store_bytes_(max_store_bytes), checkpoint_db_(checkpoint_db) {
  sqlite3_wal_hook(db_, &CacheStore::OnWalCommit, this);
  checkpointer_ = std::thread([this] { RunCheckpoints(); });
}

int CacheStore::OnWalCommit(void* self, sqlite3*, const char*, int) {
  auto* store = static_cast<CacheStore*>(self);
  bool was_due;
  {
    std::lock_guard<std::mutex> lock(store->checkpoint_mu_);
    was_due = store->checkpoint_due_;
    store->checkpoint_due_ = true;
  }
  // The thread waits for the first commit only; later ones join its checkpoint.
  if (!was_due) store->checkpoint_cv_.notify_one();
  return SQLITE_OK;
}

void CacheStore::RunCheckpoints() {
  std::unique_lock<std::mutex> lock(checkpoint_mu_);
  for (;;) {
    checkpoint_cv_.wait(lock, [this] { return checkpoint_due_ || stopping_; });
    // Commits that come meanwhile join this checkpoint.
    checkpoint_cv_.wait_for(lock, kCheckpointDelay, [this] { return stopping_; });
    checkpoint_due_ = false;
    const bool last = stopping_;
    lock.unlock();
    sqlite3_wal_checkpoint_v2(checkpoint_db_, nullptr, last ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                              nullptr, nullptr);
    lock.lock();
    if (last) return;
  }
}

CacheStore* CacheStore::Default() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  if (!g_default && !g_default_tried) {
    g_default_tried = true;
    auto store = Open(DefaultPath());
    if (store) g_default = std::move(*store);
  }
  return g_default.get();
}

void CacheStore::ResetDefault() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  g_default.reset();
  g_default_tried = false;
}

CacheStore::~CacheStore() {
  {
    std::lock_guard<std::mutex> lock(checkpoint_mu_);
    stopping_ = true;
  }
  checkpoint_cv_.notify_one();
  checkpointer_.join();
  sqlite3_wal_hook(db_, nullptr, nullptr);
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(checkpoint_db_);
  sqlite3_close(db_);
}

sqlite3_stmt* CacheStore::Prepared(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  statements_.emplace(sql, st);
  return st;
}

bool CacheStore::RunLocked(const char* sql) {
  Statement st(Prepared(sql));
  return st.ok() && st.Step() == SQLITE_DONE;
}

std::error_code CacheStore::CheckLimits(const CacheEntry& e) {
  if (e.url.empty() || e.url.size() > kMaxUrlChars || e.header.size() > kMaxHeaderBytes) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (e.body.size() > kMaxEntryBytes) return std::make_error_code(std::errc::file_too_large);
  return {};
}

std::error_code CacheStore::Put(const CacheEntry& e) {
  if (std::error_code ec = CheckLimits(e)) return ec;
  const CacheEntry* one[] = {&e};
  std::lock_guard<std::mutex> lock(mu_);
  return StoreLocked(one);
}

std::vector<std::error_code> CacheStore::PutAll(const std::vector<CacheEntry>& entries) {
  std::vector<std::error_code> results(entries.size());
  std::vector<const CacheEntry*> valid;
  for (size_t i = 0; i < entries.size(); ++i) {
    results[i] = CheckLimits(entries[i]);
    if (!results[i]) valid.push_back(&entries[i]);
  }
  if (valid.empty()) return results;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::error_code failed = StoreLocked(valid)) {
    for (auto& r : results) {
      if (!r) r = failed;
    }
  }
  return results;
}

std::error_code CacheStore::StoreLocked(std::span<const CacheEntry* const> entries) {
  // The entries and the evictions they cause commit together.
  if (!RunLocked("BEGIN IMMEDIATE")) return SqlError();
  std::error_code result;
  for (const CacheEntry* e : entries) {
    if ((result = InsertLocked(*e))) break;
  }
  if (!result) result = EvictLocked();
  if (!result && !RunLocked("COMMIT")) result = SqlError();
  if (result && !sqlite3_get_autocommit(db_)) RunLocked("ROLLBACK");
  return result;
}

std::error_code CacheStore::InsertLocked(const CacheEntry& e) {
  // An entry of the same URL is updated in place: its URL's index entries stay as they
  // are, so a commit writes fewer pages than a delete and insert would.
  Statement st(Prepared("INSERT INTO entries(url, header, body, expire, last_modified, last_sync, last_access, bytes)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
               " ON CONFLICT(url) DO UPDATE SET header = excluded.header, body = excluded.body,"
               " expire = excluded.expire, last_modified = excluded.last_modified, last_sync = excluded.last_sync,"
               " last_access = excluded.last_access, bytes = excluded.bytes"));
  if (!st.ok()) return SqlError();
  st.Text(1, e.url);
  st.Blob(2, e.header);
  st.Blob(3, e.body);
  st.Int(4, e.expire_time);
  st.Int(5, e.last_modified_time);
  st.Int(6, e.last_sync_time);
  st.Int(7, e.last_access_time != 0 ? e.last_access_time : kv::CalendarNowMs());
  st.Int(8, static_cast<int64_t>(e.url.size() + e.header.size() + e.body.size()));
  return st.Step() == SQLITE_DONE ? std::error_code() : SqlError();
}

std::error_code CacheStore::EvictLocked() {
  for (;;) {
    uint64_t total = 0;
    {
      Statement st(Prepared("SELECT COALESCE(SUM(bytes), 0) FROM entries"));
      if (!st.ok() || st.Step() != SQLITE_ROW) return SqlError();
      total = static_cast<uint64_t>(st.ColInt(0));
    }
    if (total <= max_store_bytes_) return {};
    Statement del(Prepared("DELETE FROM entries WHERE url = (SELECT url FROM entries ORDER BY last_access, url LIMIT 1)"));
    if (!del.ok() || del.Step() != SQLITE_DONE) return SqlError();
    if (sqlite3_changes(db_) == 0) return {};
  }
}

std::optional<std::string> CacheStore::FindUrlLocked(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlChars) return std::nullopt;
  {
    Statement st(Prepared("SELECT url FROM entries WHERE url = ?1"));
    st.Text(1, url);
    if (st.ok() && st.Step() == SQLITE_ROW) return st.ColText(0);
  }
  return FindUrlNoCaseLocked(url);
}

std::optional<std::string> CacheStore::FindUrlNoCaseLocked(std::string_view url) {
  Statement st(Prepared("SELECT url FROM entries WHERE url = ?1 COLLATE NOCASE ORDER BY url LIMIT 1"));
  st.Text(1, url);
  if (st.ok() && st.Step() == SQLITE_ROW) return st.ColText(0);
  return std::nullopt;
}

std::optional<CacheEntry> CacheStore::Info(std::string_view url) {
  std::lock_guard<std::mutex> lock(mu_);
  // The lookups read one snapshot.
  const bool snapshot = RunLocked("BEGIN");
  std::optional<CacheEntry> e = InfoLocked(url);
  if (snapshot) RunLocked("COMMIT");
  return e;
}

std::optional<CacheEntry> CacheStore::InfoLocked(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlChars) return std::nullopt;
  Statement st(Prepared("SELECT url, header, expire, last_modified, last_sync, last_access, length(body)"
               " FROM entries WHERE url = ?1"));
  if (!st.ok()) return std::nullopt;
  // The URL itself in one step; else the one that differs only in case.
  st.Text(1, url);
  if (st.Step() != SQLITE_ROW) {
    sqlite3_reset(st.get());
    const std::optional<std::string> found = FindUrlNoCaseLocked(url);
    if (!found) return std::nullopt;
    st.Text(1, *found);
    if (st.Step() != SQLITE_ROW) return std::nullopt;
  }
  CacheEntry e;
  e.url = st.ColText(0);
  e.header = st.ColText(1);
  e.expire_time = st.ColInt(2);
  e.last_modified_time = st.ColInt(3);
  e.last_sync_time = st.ColInt(4);
  e.last_access_time = st.ColInt(5);
  e.size = static_cast<uint64_t>(st.ColInt(6));
  return e;
}

bool CacheStore::ForEachEntry(const std::function<void(const CacheEntry&)>& visit, size_t max_entries) {
  std::vector<CacheEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(Prepared("SELECT url, expire, last_modified, last_sync, last_access, length(body)"
                 " FROM entries ORDER BY url LIMIT ?1"));
    st.Int(1, static_cast<int64_t>(std::min<size_t>(max_entries, INT64_MAX)));
    if (!st.ok()) return false;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      CacheEntry e;
      e.url = st.ColText(0);
      e.expire_time = st.ColInt(1);
      e.last_modified_time = st.ColInt(2);
      e.last_sync_time = st.ColInt(3);
      e.last_access_time = st.ColInt(4);
      e.size = static_cast<uint64_t>(st.ColInt(5));
      entries.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return false;
  }
  for (const CacheEntry& e : entries) visit(e);
  return true;
}

std::optional<std::string> CacheStore::ReadBody(std::string_view url, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = FindUrlLocked(url);
  if (!found) return std::nullopt;
  std::string body;
  {
    Statement st(Prepared("SELECT substr(body, 1, ?2) FROM entries WHERE url = ?1"));
    st.Text(1, *found);
    st.Int(2, static_cast<int64_t>(std::min<size_t>(size, kMaxEntryBytes)));
    if (!st.ok() || st.Step() != SQLITE_ROW) return std::nullopt;
    body = st.ColText(0);
  }
  Statement touch(Prepared("UPDATE entries SET last_access = ?2 WHERE url = ?1"));
  touch.Text(1, *found);
  touch.Int(2, kv::CalendarNowMs());
  if (touch.ok()) touch.Step();
  return body;
}

std::error_code CacheStore::Remove(std::string_view url) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(Prepared("DELETE FROM entries WHERE url = ?1"));
  st.Text(1, url);
  if (!st.ok() || st.Step() != SQLITE_DONE) return SqlError();
  return {};
}

uint64_t CacheStore::TotalBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(Prepared("SELECT COALESCE(SUM(bytes), 0) FROM entries"));
  return st.ok() && st.Step() == SQLITE_ROW ? static_cast<uint64_t>(st.ColInt(0)) : 0;
}

size_t CacheStore::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(Prepared("SELECT COUNT(*) FROM entries"));
  return st.ok() && st.Step() == SQLITE_ROW ? static_cast<size_t>(st.ColInt(0)) : 0;
}
