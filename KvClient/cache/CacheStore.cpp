#include "cache/CacheStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/Md5Hex.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "system/Log.h"
#include "system/Strings.h"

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

// What an entry counts for in the store's size.
size_t EntryBytes(const CacheEntry& e) { return e.url.size() + e.header.size() + e.body.size(); }

// An entry as Info gives it: without its body.
CacheEntry Described(const CacheEntry& e) {
  CacheEntry d;
  d.url = e.url;
  d.header = e.header;
  d.expire_time = e.expire_time;
  d.last_modified_time = e.last_modified_time;
  d.last_sync_time = e.last_sync_time;
  d.last_access_time = e.last_access_time;
  d.size = e.body.size();
  return d;
}

std::mutex g_default_mu;
bool g_default_tried = false;

// The process's store. Made after the log, so that at exit it is closed (and what is
// queued written) while the log is still there.
std::unique_ptr<CacheStore>& DefaultStore() {
  Log::Get();
  static std::unique_ptr<CacheStore> store;
  return store;
}

}  // namespace

class CacheStore::Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the file with the settings every connection of the store uses.
  static std::unique_ptr<Connection> Open(const std::filesystem::path& file, int flags) {
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time (the store's locks), so SQLite's
    // own locking is not needed.
    if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto c = std::make_unique<Connection>(db);
    // Both per connection: commits do not wait for the disk, and no commit checkpoints
    // on its own (the store's thread does).
    if (!Exec(db, "PRAGMA synchronous=NORMAL") || !Exec(db, "PRAGMA wal_autocheckpoint=0")) return nullptr;
    return c;
  }

  sqlite3* get() const { return db_; }

  // The statement for sql (a string literal), prepared on first use and kept; null
  // when it does not prepare.
  sqlite3_stmt* Prepared(const char* sql) {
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

  // Runs a statement that returns no rows; false when it failed.
  bool Run(const char* sql) {
    Statement st(Prepared(sql));
    return st.ok() && st.Step() == SQLITE_DONE;
  }

 private:
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

std::filesystem::path CacheStore::DefaultPath() { return kv::DataFolder() / "urlcache.db"; }

kv::Result<std::unique_ptr<CacheStore>> CacheStore::Open(const std::filesystem::path& file, uint64_t max_store_bytes) {
  // Visited addresses and pages: private to the user, and so are SQLite's -wal and
  // -shm, which take the file's mode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kv::LastErrno();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077)) ::fchmod(fd, 0600);
  ::close(fd);
  auto writer = Connection::Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!writer || !Exec(writer->get(), "PRAGMA journal_mode=WAL") ||
      !Exec(writer->get(),
            "CREATE TABLE IF NOT EXISTS entries ("
            " url TEXT PRIMARY KEY, header BLOB NOT NULL, body BLOB NOT NULL,"
            " expire INTEGER NOT NULL, last_modified INTEGER NOT NULL, last_sync INTEGER NOT NULL,"
            " last_access INTEGER NOT NULL, bytes INTEGER NOT NULL, digest TEXT NOT NULL DEFAULT '')") ||
      !Exec(writer->get(), "CREATE INDEX IF NOT EXISTS entries_nocase ON entries(url COLLATE NOCASE)") ||
      !Exec(writer->get(), "CREATE INDEX IF NOT EXISTS entries_access ON entries(last_access)") ||
      !UpgradeSchema(*writer)) {
    return SqlError();
  }
  auto reader = Connection::Open(file, SQLITE_OPEN_READWRITE);
  auto checkpointer = Connection::Open(file, SQLITE_OPEN_READWRITE);
  if (!reader || !checkpointer) return SqlError();
  return std::unique_ptr<CacheStore>(
      new CacheStore(std::move(reader), std::move(writer), std::move(checkpointer), max_store_bytes));
}

bool CacheStore::UpgradeSchema(Connection& writer) {
  sqlite3* db = writer.get();
  // Another process may upgrade the same file at the same time.
  if (!Exec(db, "BEGIN IMMEDIATE")) return false;
  bool has_digest = false;
  {
    Statement st(writer.Prepared("SELECT 1 FROM pragma_table_info('entries') WHERE name = 'digest'"));
    if (!st.ok()) {
      Exec(db, "ROLLBACK");
      return false;
    }
    has_digest = st.Step() == SQLITE_ROW;
  }
  const bool ok =
      (has_digest || Exec(db, "ALTER TABLE entries ADD COLUMN digest TEXT NOT NULL DEFAULT ''")) &&
      // A body rewritten with other bytes loses the digest of the old one, whichever
      // build writes it (an update that brings a digest of its own keeps that).
      Exec(db,
           "CREATE TRIGGER IF NOT EXISTS entries_body_changed AFTER UPDATE OF body ON entries"
           " WHEN old.digest <> '' AND new.digest = old.digest AND new.body IS NOT old.body"
           " BEGIN UPDATE entries SET digest = '' WHERE rowid = new.rowid; END") &&
      Exec(db, "COMMIT");
  if (!ok && !sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
  return ok;
}

CacheStore::CacheStore(std::unique_ptr<Connection> reader, std::unique_ptr<Connection> writer,
                       std::unique_ptr<Connection> checkpointer, uint64_t max_store_bytes)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      max_store_bytes_(max_store_bytes),
      checkpointer_(std::move(checkpointer)) {
  sqlite3_wal_hook(writer_->get(), &CacheStore::OnWalCommit, this);
  thread_ = std::thread([this] { RunWriter(); });
}

int CacheStore::OnWalCommit(void* self, sqlite3*, const char*, int) {
  // Runs inside a commit of the writing connection (write_mu_ held).
  auto* store = static_cast<CacheStore*>(self);
  {
    std::lock_guard<std::mutex> lock(store->pending_mu_);
    if (store->checkpoint_due_) return SQLITE_OK;  // joins the checkpoint already due
    store->checkpoint_due_ = true;
    store->checkpoint_at_ = std::chrono::steady_clock::now() + kCheckpointDelay;
  }
  store->wake_.notify_one();
  return SQLITE_OK;
}

void CacheStore::RunWriter() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(pending_mu_);
  for (;;) {
    if (!queued_.empty()) {
      // Entries queued meanwhile join the write.
      wake_.wait_until(lock, write_at_, [this] { return stopping_; });
      if (!queued_.empty()) {
        lock.unlock();
        WriteQueued();
        lock.lock();
      }
      continue;
    }
    if (stopping_) {
      lock.unlock();
      sqlite3_wal_checkpoint_v2(checkpointer_->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      return;
    }
    if (!checkpoint_due_) {
      wake_.wait(lock, [this] { return !queued_.empty() || stopping_ || checkpoint_due_; });
    } else if (Clock::now() < checkpoint_at_) {
      wake_.wait_until(lock, checkpoint_at_, [this] { return !queued_.empty() || stopping_; });
    } else {
      checkpoint_due_ = false;
      lock.unlock();
      sqlite3_wal_checkpoint_v2(checkpointer_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }
}

CacheStore* CacheStore::Default() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  std::unique_ptr<CacheStore>& slot = DefaultStore();
  if (!slot && !g_default_tried) {
    g_default_tried = true;
    auto store = Open(DefaultPath());
    if (store) slot = std::move(*store);
  }
  return slot.get();
}

void CacheStore::ResetDefault() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  DefaultStore().reset();
  g_default_tried = false;
}

CacheStore::~CacheStore() {
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The thread writes what is still queued before it ends.
  thread_.join();
  sqlite3_wal_hook(writer_->get(), nullptr, nullptr);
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
  std::lock_guard<std::mutex> lock(write_mu_);
  DropQueued(one);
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
  std::lock_guard<std::mutex> lock(write_mu_);
  DropQueued(valid);
  if (std::error_code failed = StoreLocked(valid)) {
    for (auto& r : results) {
      if (!r) r = failed;
    }
  }
  return results;
}

std::vector<std::error_code> CacheStore::Queue(std::vector<CacheEntry> entries) {
  std::vector<std::error_code> results(entries.size());
  bool full = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    first = queued_.empty();
    for (size_t i = 0; i < entries.size(); ++i) {
      if ((results[i] = CheckLimits(entries[i]))) continue;
      CacheEntry& e = entries[i];
      // Used now, not when the thread gets to it.
      if (e.last_access_time == 0) e.last_access_time = kv::CalendarNowMs();
      DropQueuedLocked(e.url);
      queued_bytes_ += EntryBytes(e);
      auto entry = std::make_shared<const CacheEntry>(std::move(e));
      queued_.emplace(entry->url, std::move(entry));
    }
    full = queued_.size() > kMaxQueuedEntries || queued_bytes_ > kMaxQueuedBytes;
    first = first && !queued_.empty();
    if (first) write_at_ = std::chrono::steady_clock::now() + kWriteDelay;
  }
  if (full) {
    WriteQueued();
  } else if (first) {
    // Later entries find the thread already waiting for them.
    wake_.notify_one();
  }
  return results;
}

void CacheStore::DropQueued(std::span<const CacheEntry* const> entries) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  for (const CacheEntry* e : entries) DropQueuedLocked(e->url);
}

void CacheStore::DropQueuedLocked(std::string_view url) {
  auto it = queued_.find(url);
  if (it == queued_.end()) return;
  queued_bytes_ -= EntryBytes(*it->second);
  queued_.erase(it);
}

void CacheStore::WriteQueued() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (queued_.empty()) return;
    writing_.swap(queued_);
    queued_bytes_ = 0;
  }
  // Lookups read writing_ meanwhile; it changes only under both locks.
  std::vector<const CacheEntry*> batch;
  batch.reserve(writing_.size());
  for (const auto& [url, e] : writing_) batch.push_back(e.get());
  // Oldest use first, as a caller's PutAll would have stored them.
  std::sort(batch.begin(), batch.end(), [](const CacheEntry* a, const CacheEntry* b) {
    return a->last_access_time != b->last_access_time ? a->last_access_time < b->last_access_time : a->url < b->url;
  });
  if (std::error_code failed = StoreLocked(batch)) {
    for (const CacheEntry* e : batch) {
      Log::Get().Print(40, "cache fill of %s refused: %s\n", e->url.c_str(), failed.message().c_str());
    }
  }
  std::lock_guard<std::mutex> lock(pending_mu_);
  writing_.clear();
}

CacheStore::WaitingMatches CacheStore::FindWaiting(std::string_view url) const {
  WaitingMatches m;
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (queued_.empty() && writing_.empty()) return m;
  // A queued entry is newer than one being written.
  for (const Waiting* w : {&queued_, &writing_}) {
    if (auto it = w->find(url); it != w->end()) {
      m.exact = it->second;
      return m;
    }
  }
  for (const Waiting* w : {&queued_, &writing_}) {
    for (const auto& [u, e] : *w) {
      // ASCII letters only, as SQLite's NOCASE.
      if (EqualsNoCase(u, url) && (!m.no_case || u < m.no_case->url)) m.no_case = e;
    }
  }
  return m;
}

const CacheEntry* CacheStore::WaitingMatches::NoCaseOver(std::string_view url, const std::string* stored_url) const {
  if (!no_case) return nullptr;
  if (!stored_url) return no_case.get();
  return *stored_url != url && no_case->url <= *stored_url ? no_case.get() : nullptr;
}

std::error_code CacheStore::StoreLocked(std::span<const CacheEntry* const> entries) {
  // The entries and the evictions they cause commit together.
  if (!writer_->Run("BEGIN IMMEDIATE")) return SqlError();
  std::error_code result;
  for (const CacheEntry* e : entries) {
    if ((result = InsertLocked(*e))) break;
  }
  if (!result) result = EvictLocked();
  if (!result && !writer_->Run("COMMIT")) result = SqlError();
  if (result && !sqlite3_get_autocommit(writer_->get())) writer_->Run("ROLLBACK");
  return result;
}

std::error_code CacheStore::InsertLocked(const CacheEntry& e) {
  // An entry of the same URL is updated in place: its URL's index entries stay as they
  // are, so a commit writes fewer pages than a delete and insert would.
  Statement st(writer_->Prepared(
      "INSERT INTO entries(url, header, body, expire, last_modified, last_sync, last_access, bytes)"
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
  st.Int(8, static_cast<int64_t>(EntryBytes(e)));
  return st.Step() == SQLITE_DONE ? std::error_code() : SqlError();
}

std::error_code CacheStore::EvictLocked() {
  for (;;) {
    uint64_t total = 0;
    {
      Statement st(writer_->Prepared("SELECT COALESCE(SUM(bytes), 0) FROM entries"));
      if (!st.ok() || st.Step() != SQLITE_ROW) return SqlError();
      total = static_cast<uint64_t>(st.ColInt(0));
    }
    if (total <= max_store_bytes_) return {};
    Statement del(
        writer_->Prepared("DELETE FROM entries WHERE url = (SELECT url FROM entries ORDER BY last_access, url LIMIT 1)"));
    if (!del.ok() || del.Step() != SQLITE_DONE) return SqlError();
    if (sqlite3_changes(writer_->get()) == 0) return {};
  }
}

std::optional<std::string> CacheStore::FindUrlLocked(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlChars) return std::nullopt;
  {
    Statement st(reader_->Prepared("SELECT url FROM entries WHERE url = ?1"));
    st.Text(1, url);
    if (st.ok() && st.Step() == SQLITE_ROW) return st.ColText(0);
  }
  return FindUrlNoCaseLocked(url);
}

std::optional<std::string> CacheStore::FindUrlNoCaseLocked(std::string_view url) {
  Statement st(reader_->Prepared("SELECT url FROM entries WHERE url = ?1 COLLATE NOCASE ORDER BY url LIMIT 1"));
  st.Text(1, url);
  if (st.ok() && st.Step() == SQLITE_ROW) return st.ColText(0);
  return std::nullopt;
}

std::optional<CacheEntry> CacheStore::Info(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlChars) return std::nullopt;
  // Waiting entries are looked at first: one written meanwhile is then in the store
  // when it is read.
  const WaitingMatches waiting = FindWaiting(url);
  if (waiting.exact) return Described(*waiting.exact);
  std::optional<CacheEntry> stored;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lookups read one snapshot.
    const bool snapshot = reader_->Run("BEGIN");
    stored = InfoLocked(url);
    if (snapshot) reader_->Run("COMMIT");
  }
  if (const CacheEntry* queued = waiting.NoCaseOver(url, stored ? &stored->url : nullptr)) return Described(*queued);
  return stored;
}

std::optional<CacheEntry> CacheStore::InfoLocked(std::string_view url) {
  Statement st(reader_->Prepared(
      "SELECT url, header, expire, last_modified, last_sync, last_access, length(body) FROM entries WHERE url = ?1"));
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
  WriteQueued();
  std::vector<CacheEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Statement st(reader_->Prepared("SELECT url, expire, last_modified, last_sync, last_access, length(body)"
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

std::optional<CacheStore::BodyFound> CacheStore::FindBody(std::string_view url, size_t size) {
  const WaitingMatches waiting = FindWaiting(url);
  if (waiting.exact) return BodyFound{waiting.exact, {}, {}, {}};
  BodyFound found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool snapshot = reader_->Run("BEGIN");
    std::optional<std::string> stored = FindUrlLocked(url);
    if (stored && waiting.NoCaseOver(url, &*stored)) stored.reset();
    if (stored) {
      Statement st(reader_->Prepared("SELECT substr(body, 1, ?2), digest FROM entries WHERE url = ?1"));
      st.Text(1, *stored);
      st.Int(2, static_cast<int64_t>(size));
      if (st.ok() && st.Step() == SQLITE_ROW) {
        found.url = std::move(*stored);
        found.body = st.ColText(0);
        found.digest = st.ColText(1);
      }
    }
    if (snapshot) reader_->Run("COMMIT");
  }
  if (!found.url.empty()) return found;
  if (waiting.NoCaseOver(url, nullptr)) return BodyFound{waiting.no_case, {}, {}, {}};
  return std::nullopt;
}

std::optional<std::string> CacheStore::ReadBody(std::string_view url, size_t size) {
  if (url.empty() || url.size() > kMaxUrlChars) return std::nullopt;
  size = std::min<size_t>(size, kMaxEntryBytes);
  std::optional<BodyFound> found = FindBody(url, size);
  if (!found) return std::nullopt;
  // A waiting entry was used when it was queued: its use time stays.
  if (found->waiting) return found->waiting->body.substr(0, size);
  std::lock_guard<std::mutex> lock(write_mu_);
  TouchLocked(found->url, {}, {});
  return std::move(found->body);
}

std::optional<CacheStore::Reference> CacheStore::ReadReference(std::string_view url, size_t size) {
  if (url.empty() || url.size() > kMaxUrlChars || size > kMaxEntryBytes) return std::nullopt;
  // One byte more than asked shows a longer body.
  std::optional<BodyFound> found = FindBody(url, size + 1);
  if (!found) return std::nullopt;
  if (found->waiting) {
    // Written soon: its digest is made now and not kept.
    const std::string& body = found->waiting->body;
    if (body.size() != size) return std::nullopt;
    return Reference{body, kv::Md5Hex(body)};
  }
  if (found->body.size() != size) return std::nullopt;
  Reference ref{std::move(found->body), std::move(found->digest)};
  const bool made = ref.digest.size() != kv::kMd5HexLength;
  if (made) ref.digest = kv::Md5Hex(ref.body);
  std::lock_guard<std::mutex> lock(write_mu_);
  TouchLocked(found->url, made ? std::string_view(ref.digest) : std::string_view(), ref.body);
  return ref;
}

void CacheStore::TouchLocked(std::string_view url, std::string_view digest, std::string_view body) {
  // The body may have been rewritten since it was read: the digest is kept only with
  // the bytes it was made of (compared only when there is a digest to keep).
  Statement touch(writer_->Prepared(
      "UPDATE entries SET last_access = ?2,"
      " digest = CASE WHEN ?3 <> '' AND digest = '' AND body = ?4 THEN ?3 ELSE digest END WHERE url = ?1"));
  touch.Text(1, url);
  touch.Int(2, kv::CalendarNowMs());
  touch.Text(3, digest);
  touch.Blob(4, digest.empty() ? std::string_view() : body);
  if (touch.ok()) touch.Step();
}

std::error_code CacheStore::Remove(std::string_view url) {
  std::lock_guard<std::mutex> lock(write_mu_);
  {
    std::lock_guard<std::mutex> pending(pending_mu_);
    DropQueuedLocked(url);
  }
  Statement st(writer_->Prepared("DELETE FROM entries WHERE url = ?1"));
  st.Text(1, url);
  if (!st.ok() || st.Step() != SQLITE_DONE) return SqlError();
  return {};
}

uint64_t CacheStore::TotalBytes() {
  WriteQueued();
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(reader_->Prepared("SELECT COALESCE(SUM(bytes), 0) FROM entries"));
  return st.ok() && st.Step() == SQLITE_ROW ? static_cast<uint64_t>(st.ColInt(0)) : 0;
}

size_t CacheStore::Count() {
  WriteQueued();
  std::lock_guard<std::mutex> lock(mu_);
  Statement st(reader_->Prepared("SELECT COUNT(*) FROM entries"));
  return st.ok() && st.Step() == SQLITE_ROW ? static_cast<size_t>(st.ColInt(0)) : 0;
}
