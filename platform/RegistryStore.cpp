#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "platform/RegistryKey.h"

namespace kv {
namespace {

// "KVRG": marks a database as a registry store.
constexpr int64_t kApplicationId = 0x4B565247;
// How long SQLite itself waits for a lock before the transaction is retried.
constexpr int kBusyTimeoutMs = 2000;
// Stores kept open by the process after their last key closed.
constexpr size_t kKeptStores = 8;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, written) VALUES(1, 0, x'', x'', 0);";

struct CachedStore {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<RegistryStore> store;
  pid_t pid = 0;  // the process that opened it
};

// Connections a forked child inherited: never used or closed there (SQLite must not
// carry a connection across fork), kept so that nothing closes them.
std::vector<std::shared_ptr<RegistryStore>>& Inherited() {
  static auto* inherited = new std::vector<std::shared_ptr<RegistryStore>>;
  return *inherited;
}

std::mutex& CacheMutex() {
  static auto* mu = [] {
    auto* m = new std::mutex;
    // A fork while another thread holds the cache must not leave it locked in the child.
    pthread_atfork([] { CacheMutex().lock(); }, [] { CacheMutex().unlock(); }, [] { CacheMutex().unlock(); });
    return m;
  }();
  return *mu;
}

// Most recently used first. Never destroyed, so that keys held by static objects
// stay valid through exit.
std::list<CachedStore>& Cache() {
  static auto* cache = new std::list<CachedStore>;
  return *cache;
}

bool IsBusy(std::error_code ec) { return ec == RegistryErrc::kStoreBusy; }

// A file of ours whose mode allows more than `mode` (made by an older version) is
// narrowed; files of others are left alone.
void Narrow(const std::string& file, mode_t mode) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0777 & ~mode) != 0) ::chmod(file.c_str(), st.st_mode & 0777 & mode);
}

// Creates the file with exactly the given mode (not narrowed by the umask). An
// existing file is kept; it must be a regular file.
std::error_code CreateStoreFile(const std::filesystem::path& file, mode_t mode) {
  int fd = RetryOnEintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode); });
  if (fd < 0) {
    if (errno != EEXIST) return make_error_code(RegistryErrc::kStoreUnavailable);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return make_error_code(RegistryErrc::kStoreUnavailable);
    for (const char* suffix : {"", "-wal", "-shm"}) Narrow(file.string() + suffix, mode);
    return {};
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

// What a store's schema may hold: its own tables and indexes, nothing else.
bool AllowedSchemaObject(const std::string& type, const std::string& name) {
  static const struct {
    const char* type;
    const char* name;
  } kAllowed[] = {{"table", "keys"},
                  {"table", "vals"},
                  {"table", "sqlite_sequence"},
                  {"index", "vals_order"},
                  {"index", "sqlite_autoindex_keys_1"},
                  {"index", "sqlite_autoindex_vals_1"}};
  for (const auto& a : kAllowed) {
    if (type == a.type && name == a.name) return true;
  }
  return false;
}

}  // namespace

std::error_code SqliteError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return {};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return RegistryErrc::kStoreBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return RegistryErrc::kStoreCorrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return std::make_error_code(std::errc::permission_denied);
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      return RegistryErrc::kStoreUnavailable;
    case SQLITE_NOMEM:
      return std::make_error_code(std::errc::not_enough_memory);
    case SQLITE_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case SQLITE_TOOBIG:
      return std::make_error_code(std::errc::file_too_large);
    case SQLITE_INTERRUPT:
      return std::make_error_code(std::errc::timed_out);
    default:
      return RegistryErrc::kStoreFailed;
  }
}

// --- Statement ---

RegistryStore::Statement::~Statement() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

RegistryStore::Statement& RegistryStore::Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(s_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(rc);
  return *this;
}

RegistryStore::Statement& RegistryStore::Statement::Bind(int index, std::string_view bytes) {
  // A null pointer would bind NULL; an empty value is a zero-length BLOB.
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(s_, index, 0)
                         : sqlite3_bind_blob64(s_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(rc);
  return *this;
}

Result<bool> RegistryStore::Statement::Step() {
  if (bind_error_) return bind_error_;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(rc);
}

std::error_code RegistryStore::Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

int64_t RegistryStore::Statement::Int(int column) const { return sqlite3_column_int64(s_, column); }

std::string RegistryStore::Statement::Bytes(int column) const {
  const void* p = sqlite3_column_blob(s_, column);
  int n = sqlite3_column_bytes(s_, column);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t RegistryStore::Txn::LastInsertId() const { return sqlite3_last_insert_rowid(store_.db_); }

int RegistryStore::Txn::Changes() const { return sqlite3_changes(store_.db_); }

// --- Store ---

Result<std::shared_ptr<RegistryStore>> RegistryStore::ForFile(const std::filesystem::path& file, mode_t mode,
                                                              bool wal) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& cache = Cache();
  struct stat st{};
  bool exists = ::stat(file.c_str(), &st) == 0;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->file != file.string()) continue;
    if (it->pid != ::getpid()) {
      // Opened by the parent of this forked process: this process opens its own.
      Inherited().push_back(std::move(it->store));
      cache.erase(it);
      break;
    }
    if (exists && st.st_dev == it->dev && st.st_ino == it->ino) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().store;
    }
    cache.erase(it);  // removed or replaced under us
    break;
  }
  auto opened = OpenFile(file, mode, wal);
  if (!opened) return opened.error();
  if (::stat(file.c_str(), &st) != 0) return make_error_code(RegistryErrc::kStoreUnavailable);
  cache.push_front(CachedStore{file.string(), st.st_dev, st.st_ino, *opened, ::getpid()});
  while (cache.size() > kKeptStores) cache.pop_back();
  return opened;
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::OpenFile(const std::filesystem::path& file, mode_t mode,
                                                               bool wal) {
  if (auto ec = CreateStoreFile(file, mode)) return ec;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return make_error_code(RegistryErrc::kStoreUnavailable);
  }
  // Nothing in the file may run code of its own or be written around SQLite.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  std::shared_ptr<RegistryStore> store(new RegistryStore(db));
  sqlite3_progress_handler(db, 1000, &RegistryStore::Progress, store.get());
  if (auto ec = store->Initialize(wal)) return ec;
  return store;
}

int RegistryStore::Progress(void* self) {
  return std::chrono::steady_clock::now() > static_cast<RegistryStore*>(self)->work_deadline_ ? 1 : 0;
}

std::error_code RegistryStore::CheckSchema() {
  auto s = Prepare("SELECT type, name FROM sqlite_master");
  if (!s) return s.error();
  for (;;) {
    auto row = s->Step();
    if (!row) return row.error();
    if (!*row) return {};
    if (!AllowedSchemaObject(s->Bytes(0), s->Bytes(1))) return RegistryErrc::kStoreCorrupt;
  }
}

RegistryStore::~RegistryStore() {
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

std::error_code RegistryStore::Exec(const char* sql) {
  return SqliteError(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

Result<RegistryStore::Statement> RegistryStore::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return Statement(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    auto ec = SqliteError(rc);
    // Our statements are fixed: one that does not compile means tables of another shape.
    return ec == RegistryErrc::kStoreFailed ? make_error_code(RegistryErrc::kStoreCorrupt) : ec;
  }
  statements_.emplace(sql, s);
  return Statement(s);
}

std::error_code RegistryStore::Initialize(bool wal) {
  std::lock_guard<std::mutex> lock(mu_);
  work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
  struct EndWork {
    RegistryStore* s;
    ~EndWork() { s->work_deadline_ = std::chrono::steady_clock::time_point::max(); }
  } end_work{this};
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
  auto retry = [&](const std::function<std::error_code()>& step) {
    for (;;) {
      auto ec = step();
      if (!IsBusy(ec) || std::chrono::steady_clock::now() >= deadline) return ec;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // The first read of the file shows whether it is a database at all.
  int64_t app_id = 0;
  bool has_tables = false;
  auto ec = retry([&]() -> std::error_code {
    auto id = Prepare("PRAGMA application_id");
    if (!id) return id.error();
    auto row = id->Step();
    if (!row) return row.error();
    app_id = *row ? id->Int(0) : 0;
    auto tables = Prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')");
    if (!tables) return tables.error();
    row = tables->Step();
    if (!row) return row.error();
    has_tables = *row && tables->Int(0) == 2;
    return {};
  });
  if (ec) return ec;
  if (app_id != 0 && app_id != kApplicationId) return RegistryErrc::kStoreCorrupt;
  if (auto e = retry([&] { return CheckSchema(); })) return e;

  // WAL lets readers go on while one process writes. A store that cannot be switched
  // (a read-only file) still works with the journal it has.
  (void)retry([&] { return Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"); });
  (void)Exec("PRAGMA synchronous=NORMAL");
  (void)Exec("PRAGMA cell_size_check=ON");

  if (app_id != kApplicationId || !has_tables) {
    ec = retry([&]() -> std::error_code {
      if (auto e = Exec("BEGIN IMMEDIATE")) return e;
      auto e = Exec(kSchema);
      const std::string mark = "PRAGMA application_id=" + std::to_string(kApplicationId);
      if (!e) e = Exec(mark.c_str());
      if (!e) e = Exec("COMMIT");
      if (e) (void)Exec("ROLLBACK");
      return e;
    });
    if (ec) return ec;
  }
  // Tables of another shape under our names.
  for (const char* probe : {"SELECT id, parent, name, fold, written FROM keys WHERE id=1",
                            "SELECT id, key, name, fold, type, data FROM vals LIMIT 0"}) {
    ec = retry([&]() -> std::error_code {
      auto s = Prepare(probe);
      if (!s) return s.error();
      return s->Run();
    });
    if (ec) return ec;
  }
  return {};
}

std::error_code RegistryStore::Run(const Body& body, bool write) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
  auto pause = std::chrono::milliseconds(1);
  struct EndWork {
    RegistryStore* s;
    ~EndWork() { s->work_deadline_ = std::chrono::steady_clock::time_point::max(); }
  } end_work{this};
  for (;;) {
    work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
    auto ec = Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!ec) {
      Txn txn(*this);
      ec = body(txn);
      if (!ec) ec = Exec("COMMIT");
      if (ec && !sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
    }
    if (!IsBusy(ec) || std::chrono::steady_clock::now() >= deadline) return ec;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kv
