#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/PercentEncode.h"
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

constexpr mode_t kWorkingCopyMode = 0600;
// The writers' lock beside a group hive: its members only.
constexpr mode_t kGroupLockMode = 0660;
// What marks a file as an SQLite database, and where its header keeps the journal
// mode (2 and 2: the write-ahead log) and the user version.
constexpr char kSqliteMagic[] = "SQLite format 3";
constexpr size_t kSqliteHeaderBytes = 100;
constexpr size_t kWriteVersionAt = 18;
constexpr size_t kReadVersionAt = 19;
constexpr size_t kUserVersionAt = 60;

struct CachedStore {
  std::string file;
  // The file the store opened: another one, or this one with other rights (it may no
  // longer be readable), is opened anew.
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  bool self_refreshing = false;  // a reader of a published file: it follows the file itself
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

std::chrono::steady_clock::time_point BusyDeadline() { return std::chrono::steady_clock::now() + kBusyDeadline; }

// Takes an exclusive lock of the file, waiting until the deadline.
std::error_code FlockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return {};
    if (errno != EWOULDBLOCK) return LastErrno();
    if (std::chrono::steady_clock::now() >= deadline) return RegistryErrc::kStoreBusy;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void NoticeText(const std::string& text) { Notice(text.c_str()); }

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

// A connection to a store file (or an SQLite URI), with nothing of the file trusted.
Result<sqlite3*> OpenConnection(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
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
  return db;
}

// The URI that opens a file read-only and without locks.
std::string ImmutableUri(const std::filesystem::path& file) {
  return "file:" + PercentEncode(file.string(), "/") + "?immutable=1";
}

// Copies a whole database, as one consistent state of it, into an empty file.
std::error_code CopyDatabase(sqlite3* source, const std::filesystem::path& dest_file) {
  auto dest = OpenConnection(dest_file.string(), SQLITE_OPEN_READWRITE);
  if (!dest) return dest.error();
  (void)sqlite3_exec(*dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  std::error_code ec;
  if (sqlite3_backup* backup = sqlite3_backup_init(*dest, "main", source, "main")) {
    const int rc = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    ec = rc != SQLITE_DONE ? SqliteError(rc) : SqliteError(finished);
  } else {
    ec = SqliteError(sqlite3_errcode(*dest));
  }
  sqlite3_close(*dest);
  return ec;
}

// Replaces `file` whole: `fill` writes the new contents into a file made beside it as
// `temp_name` (private while it is written), which then gets the mode and is renamed
// over `file`. `made`, when given, gets the identity of the new file.
std::error_code ReplaceFile(const std::filesystem::path& file, const std::string& temp_name, mode_t mode,
                            const std::function<std::error_code(int fd, const std::filesystem::path& temp)>& fill,
                            struct stat* made = nullptr) {
  const std::filesystem::path temp = file.parent_path() / temp_name;
  ::unlink(temp.c_str());
  int fd = RetryOnEintr(
      [&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kWorkingCopyMode); });
  if (fd < 0) return LastErrno();
  std::error_code ec = fill(fd, temp);
  if (!ec && ::fsync(fd) != 0) ec = LastErrno();
  if (!ec && ::fchmod(fd, mode) != 0) ec = LastErrno();
  if (!ec && made && ::fstat(fd, made) != 0) ec = LastErrno();
  ::close(fd);
  if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec = LastErrno();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  SyncFolder(file.parent_path());
  return {};
}

// Writes a copy of a database to `file` through a temporary file beside it; `file`
// gets the mode and is replaced whole.
std::error_code WriteCopy(sqlite3* source, const std::filesystem::path& file, const std::string& temp_name,
                          mode_t mode) {
  return ReplaceFile(file, temp_name, mode,
                     [&](int, const std::filesystem::path& temp) { return CopyDatabase(source, temp); });
}

// The first write of root since the published file was made by a version without a
// working copy: the copy starts as the published file's state. Root opens the file
// with locking first, so that SQLite completes what a journal or log beside it holds;
// when others hold it, it is read as it stands.
std::error_code MakeWorkingCopy(const std::filesystem::path& published, const std::filesystem::path& working) {
  std::error_code ec;
  for (const bool locking : {true, false}) {
    auto source = locking ? OpenConnection(published.string(), SQLITE_OPEN_READWRITE)
                          : OpenConnection(ImmutableUri(published), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!source) {
      ec = source.error();
      continue;
    }
    sqlite3_busy_timeout(*source, kBusyTimeoutMs);
    ec = WriteCopy(*source, working, ".new-" + working.filename().string(), kWorkingCopyMode);
    sqlite3_close(*source);
    if (!ec) break;
  }
  if (ec) return ec;
  // What the older scheme kept beside the published file would be applied to the next
  // one by anybody who opened it with locking.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((published.string() + suffix).c_str());
  return {};
}

// The generation a published file carries (its user version); nullopt when it is
// missing or no database. Only root's own files are read this way.
std::optional<int64_t> PublishedGeneration(const std::filesystem::path& file) {
  int fd = RetryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return std::nullopt;
  unsigned char header[kSqliteHeaderBytes];
  struct stat st {};
  const bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!whole || std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) return std::nullopt;
  const uint32_t v = uint32_t{header[kUserVersionAt]} << 24 | uint32_t{header[kUserVersionAt + 1]} << 16 |
                     uint32_t{header[kUserVersionAt + 2]} << 8 | uint32_t{header[kUserVersionAt + 3]};
  return static_cast<int32_t>(v);
}

// Reads `size` bytes from the start of a file.
std::error_code ReadWhole(int fd, unsigned char* to, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, to + done, size - done, static_cast<off_t>(done)); });
    if (n < 0) return LastErrno();
    if (n == 0) return make_error_code(RegistryErrc::kStoreBusy);  // cut short meanwhile
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes all of `bytes` to a file.
std::error_code WriteWhole(int fd, const unsigned char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes + done, size - done); });
    if (n < 0) return LastErrno();
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads a whole small file that another user may have put there (never a link, never
// waiting on a pipe), up to `cap` bytes; nullopt when there is none or it is unusable.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& file, size_t cap) {
  int fd = RetryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= cap) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    if (!ReadWhole(fd, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// The state that an older version's file and its write-ahead log hold together, as the
// bytes of one database file: SQLite folds the log in, in a private copy of both,
// without locks (nothing of the files beside the hive is touched). nullopt when it
// cannot be folded (the main file alone is then read).
std::optional<std::string> FoldOlderLog(const unsigned char* main, size_t main_size, const std::string& log) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kv-hive-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const std::filesystem::path folder = pattern, file = folder / "hive.db", log_file = folder / "hive.db-wal";
  std::optional<std::string> out;
  auto write_file = [](const std::filesystem::path& to, const unsigned char* bytes, size_t size) {
    int fd = RetryOnEintr(
        [&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kWorkingCopyMode); });
    if (fd < 0) return false;
    const bool ok = !WriteWhole(fd, bytes, size);
    ::close(fd);
    return ok;
  };
  sqlite3* db = nullptr;
  if (write_file(file, main, main_size) &&
      write_file(log_file, reinterpret_cast<const unsigned char*>(log.data()), log.size()) &&
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      "unix-none") == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + RegistryStore::kTimeLimit;
    sqlite3_progress_handler(
        db, 1000, [](void* d) { return std::chrono::steady_clock::now() > *static_cast<decltype(deadline)*>(d) ? 1 : 0; },
        const_cast<void*>(static_cast<const void*>(&deadline)));
    // Exclusive before the first read: the log's index is kept in memory, no -shm.
    sqlite3_int64 size = 0;
    unsigned char* bytes = nullptr;
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
      bytes = sqlite3_serialize(db, "main", &size, 0);
    }
    if (bytes && size >= static_cast<sqlite3_int64>(kSqliteHeaderBytes)) {
      out.emplace(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
      (*out)[kWriteVersionAt] = (*out)[kReadVersionAt] = 1;
    }
    sqlite3_free(bytes);
  }
  sqlite3_close(db);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return out;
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

Result<std::shared_ptr<RegistryStore>> RegistryStore::FromCache(const std::filesystem::path& file,
                                                                bool self_refreshing, const Opener& open) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& cache = Cache();
  struct stat st{};
  const bool exists = !self_refreshing && ::stat(file.c_str(), &st) == 0;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->file != file.string()) continue;
    if (it->pid != ::getpid()) {
      // Opened by the parent of this forked process: this process opens its own.
      Inherited().push_back(std::move(it->store));
      cache.erase(it);
      break;
    }
    if (it->self_refreshing == self_refreshing &&
        (self_refreshing || (exists && st.st_dev == it->dev && st.st_ino == it->ino && st.st_mode == it->mode &&
                             st.st_uid == it->uid))) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().store;
    }
    cache.erase(it);  // removed or replaced under us
    break;
  }
  auto opened = open();
  if (!opened) return opened.error();
  CachedStore entry{file.string(), 0, 0, 0, 0, self_refreshing, *opened, ::getpid()};
  if (!self_refreshing) {
    if (::stat(file.c_str(), &st) != 0) return make_error_code(RegistryErrc::kStoreUnavailable);
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.mode = st.st_mode;
    entry.uid = st.st_uid;
  }
  cache.push_front(std::move(entry));
  while (cache.size() > kKeptStores) cache.pop_back();
  return opened;
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::ForFile(const std::filesystem::path& file, mode_t mode,
                                                              bool wal) {
  return FromCache(file, false, [&]() -> Result<std::shared_ptr<RegistryStore>> {
    if (auto ec = CreateStoreFile(file, mode)) return ec;
    return OpenFile(file, wal);
  });
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::ForPublishedFile(const std::filesystem::path& published,
                                                                       mode_t mode,
                                                                       const std::filesystem::path& writer_folder) {
  if (::geteuid() != 0) return FromCache(published, true, [&] { return OpenReader(published); });
  return FromCache(writer_folder / published.filename(), false,
                   [&] { return OpenWriter(published, mode, writer_folder); });
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::ForGroupFile(const std::filesystem::path& published,
                                                                   mode_t mode) {
  return FromCache(published, true, [&] { return OpenGroup(published, mode); });
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::OpenFile(const std::filesystem::path& file, bool wal) {
  auto db = OpenConnection(file.string(), SQLITE_OPEN_READWRITE);
  if (!db) return db.error();
  std::shared_ptr<RegistryStore> store(new RegistryStore(*db, Access::kShared));
  sqlite3_progress_handler(*db, 1000, &RegistryStore::Progress, store.get());
  if (auto ec = store->Initialize(wal, false)) return ec;
  return store;
}

std::optional<RegistryStore::FileIdentity> RegistryStore::IdentityOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOf(st);
}

RegistryStore::FileIdentity RegistryStore::IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  id.mode = st.st_mode;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  return id;
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::OpenReader(const std::filesystem::path& published) {
  std::shared_ptr<RegistryStore> store(new RegistryStore(nullptr, Access::kReader));
  store->published_ = published;
  // Nobody else sees the store yet (see Initialize).
  if (auto ec = store->Refresh()) return ec;
  return store;
}

std::error_code RegistryStore::Refresh() {
  // The identity before and after the open must agree, so that the connection reads
  // the file that was looked at (it holds that file open from then on).
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = IdentityOf(published_);
    if (!before) {
      CloseConnection();
      return make_error_code(RegistryErrc::kStoreUnavailable);
    }
    if (db_ && *before == published_id_) return {};
    CloseConnection();
    auto db = OpenConnection(ImmutableUri(published_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return db.error();
    db_ = *db;
    sqlite3_progress_handler(db_, 1000, &RegistryStore::Progress, this);
    if (auto ec = Initialize(false, true)) {
      CloseConnection();
      return ec;
    }
    if (IdentityOf(published_) == before) {
      published_id_ = *before;
      return {};
    }
  }
  CloseConnection();
  return make_error_code(RegistryErrc::kStoreBusy);
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::OpenWriter(const std::filesystem::path& published, mode_t mode,
                                                                 const std::filesystem::path& writer_folder) {
  if (::mkdir(writer_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    auto ec = LastErrno();
    NoticeText("registry: cannot make root's working folder " + writer_folder.string() + ": " + ec.message());
    return ec;
  }
  if (auto ec = CheckPrivateFolder(writer_folder)) {
    NoticeText("registry: root's working folder " + writer_folder.string() +
               " is not a folder private to root; the machine hive is not written until it is removed");
    return ec;
  }
  const std::filesystem::path working = writer_folder / published.filename();
  const std::filesystem::path lock_file = writer_folder / (published.filename().string() + ".lock");
  int lock_fd = RetryOnEintr([&] {
    return ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kWorkingCopyMode);
  });
  if (lock_fd < 0) return LastErrno();
  if (auto ec = FlockUntil(lock_fd, BusyDeadline())) {
    ::close(lock_fd);
    return ec;
  }
  struct stat st {};
  // The published file of an earlier version is one it wrote in place (with locking,
  // perhaps with a log beside it): it is published anew from the copy.
  const bool earlier = ::lstat(working.c_str(), &st) != 0 && ::lstat(published.c_str(), &st) == 0;
  if (earlier) {
    if (auto ec = MakeWorkingCopy(published, working)) {
      NoticeText("registry: cannot read the machine hive " + published.string() + ": " + ec.message());
      ::close(lock_fd);
      return ec;
    }
  }
  Result<std::shared_ptr<RegistryStore>> opened = make_error_code(RegistryErrc::kStoreUnavailable);
  if (auto ec = CreateStoreFile(working, kWorkingCopyMode)) {
    opened = ec;
  } else {
    auto db = OpenConnection(working.string(), SQLITE_OPEN_READWRITE);
    if (!db) {
      opened = db.error();
    } else {
      std::shared_ptr<RegistryStore> store(new RegistryStore(*db, Access::kWriter));
      sqlite3_progress_handler(*db, 1000, &RegistryStore::Progress, store.get());
      store->published_ = published;
      store->published_mode_ = mode;
      store->publication_lock_fd_ = lock_fd;
      lock_fd = -1;
      auto ec = store->Initialize(false, false);
      // The hive exists for its readers from the first open on, and they read what was
      // last committed, also after a writer that ended before it published.
      if (!ec) {
        auto generation = store->Generation();
        if (!generation) {
          ec = generation.error();
        } else if (earlier || !IdentityOf(published) || PublishedGeneration(published) != *generation) {
          ec = store->Publish();
        }
      }
      store->UnlockPublication();
      if (ec) {
        opened = ec;
      } else {
        opened = std::move(store);
      }
    }
  }
  if (lock_fd >= 0) ::close(lock_fd);
  return opened;
}

Result<std::shared_ptr<RegistryStore>> RegistryStore::OpenGroup(const std::filesystem::path& published, mode_t mode) {
  std::shared_ptr<RegistryStore> store(new RegistryStore(nullptr, Access::kGroup));
  store->published_ = published;
  store->published_mode_ = mode;
  // Nobody else sees the store yet (see Initialize).
  if (auto ec = store->RefreshGroup()) return ec;
  return store;
}

bool RegistryStore::TakeOlderFormat() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool older = older_format_ && !older_format_offered_ && access_ == Access::kGroup;
  older_format_offered_ = older_format_offered_ || older;
  return older;
}

std::error_code RegistryStore::RefreshGroup() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat seen {};
    if (::lstat(published_.c_str(), &seen) != 0) {
      if (errno != ENOENT) {
        CloseConnection();
        return make_error_code(RegistryErrc::kStoreUnavailable);
      }
      // None published yet: an empty hive.
      if (db_ && !group_file_read_) return {};
      return LoadGroupCopy(-1, 0);
    }
    if (!S_ISREG(seen.st_mode)) {
      CloseConnection();
      return make_error_code(RegistryErrc::kStoreUnavailable);
    }
    if (db_ && group_file_read_ && IdentityOf(seen) == published_id_) return {};
    // A member may put anything there: never follow a link, never wait for a writer
    // of a pipe, and read only the file that was opened.
    int fd = RetryOnEintr([&] { return ::open(published_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) {
      if (errno == ENOENT) continue;
      CloseConnection();
      return make_error_code(RegistryErrc::kStoreUnavailable);
    }
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ec = make_error_code(RegistryErrc::kStoreUnavailable);
    } else if (static_cast<uint64_t>(st.st_size) > kMaxGroupHiveBytes) {
      ec = std::make_error_code(std::errc::file_too_large);
    } else {
      ec = LoadGroupCopy(fd, static_cast<size_t>(st.st_size));
      struct stat after {};
      // Changed in place while it was read: read it again.
      if (!ec && (::fstat(fd, &after) != 0 || !(IdentityOf(after) == IdentityOf(st)))) ec = RegistryErrc::kStoreBusy;
    }
    ::close(fd);
    if (!ec) {
      published_id_ = IdentityOf(st);
      group_file_read_ = true;
      return {};
    }
    CloseConnection();
    if (!IsBusy(ec)) return ec;
  }
  return make_error_code(RegistryErrc::kStoreBusy);
}

std::error_code RegistryStore::LoadGroupCopy(int fd, size_t size) {
  CloseConnection();
  group_file_read_ = false;
  auto db = OpenConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
  if (!db) return db.error();
  db_ = *db;
  sqlite3_progress_handler(db_, 1000, &RegistryStore::Progress, this);
  if (size > 0) {
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(size));
    if (!bytes) {
      CloseConnection();
      return std::make_error_code(std::errc::not_enough_memory);
    }
    if (auto ec = ReadWhole(fd, bytes, size)) {
      sqlite3_free(bytes);
      CloseConnection();
      return ec;
    }
    // An older version's file kept a write-ahead log beside it: what the two hold
    // together is read (a database in memory has no log).
    older_format_ = size >= kSqliteHeaderBytes && std::memcmp(bytes, kSqliteMagic, sizeof kSqliteMagic) == 0 &&
                    (bytes[kWriteVersionAt] == 2 || bytes[kReadVersionAt] == 2);
    if (older_format_) {
      bytes[kWriteVersionAt] = bytes[kReadVersionAt] = 1;
      auto log = ReadSmallFile(published_.string() + "-wal", kMaxGroupHiveBytes);
      auto folded = log && !log->empty() ? FoldOlderLog(bytes, size, *log) : std::nullopt;
      if (folded && folded->size() <= kMaxGroupHiveBytes) {
        sqlite3_free(bytes);
        size = folded->size();
        bytes = static_cast<unsigned char*>(sqlite3_malloc64(size));
        if (!bytes) {
          CloseConnection();
          return std::make_error_code(std::errc::not_enough_memory);
        }
        std::memcpy(bytes, folded->data(), size);
      }
    }
    // The connection frees the bytes, also when they are refused.
    const int rc = sqlite3_deserialize(db_, "main", bytes, static_cast<sqlite3_int64>(size),
                                       static_cast<sqlite3_int64>(size),
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) {
      CloseConnection();
      return make_error_code(RegistryErrc::kStoreCorrupt);
    }
  }
  // An empty or new file gets the store's tables, in memory until a writer publishes.
  if (auto ec = Initialize(false, false)) {
    CloseConnection();
    return ec == RegistryErrc::kStoreBusy ? make_error_code(RegistryErrc::kStoreCorrupt) : ec;
  }
  // What is deleted leaves no trace in the file every user may read.
  (void)Exec("PRAGMA secure_delete=ON");
  return {};
}

std::error_code RegistryStore::LockGroup() {
  const std::filesystem::path lock_file = published_.string() + ".lock";
  bool made = true;
  int fd = RetryOnEintr([&] {
    return ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kGroupLockMode);
  });
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = RetryOnEintr([&] { return ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  }
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? LastErrno()
                                                                          : make_error_code(RegistryErrc::kStoreBusy);
  struct stat st {};
  if (made) (void)::fchmod(fd, kGroupLockMode);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error_code(RegistryErrc::kStoreBusy);
  }
  // Another writer holds it, or a member keeps it: this write gives up at once.
  if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    ::close(fd);
    return make_error_code(RegistryErrc::kStoreBusy);
  }
  group_lock_fd_ = fd;
  return {};
}

void RegistryStore::UnlockGroup() {
  if (group_lock_fd_ >= 0) ::close(group_lock_fd_);
  group_lock_fd_ = -1;
}

std::error_code RegistryStore::PublishGroup() {
  sqlite3_int64 size = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> bytes(sqlite3_serialize(db_, "main", &size, 0), sqlite3_free);
  if (!bytes) return std::make_error_code(std::errc::not_enough_memory);
  if (static_cast<uint64_t>(size) > kMaxGroupHiveBytes) return std::make_error_code(std::errc::file_too_large);
  // One name per user beside the file: a writer that ended half-way leaves one behind,
  // which its user's next write replaces.
  struct stat own {};
  auto ec = ReplaceFile(
      published_, "." + published_.filename().string() + ".new-" + std::to_string(::geteuid()), published_mode_,
      [&](int fd, const std::filesystem::path&) { return WriteWhole(fd, bytes.get(), static_cast<size_t>(size)); },
      &own);
  if (ec) return ec;
  // The copy in memory is what was published, unless another writer (one that took no
  // lock) replaced the file meanwhile.
  struct stat now {};
  if (::lstat(published_.c_str(), &now) == 0 && now.st_dev == own.st_dev && now.st_ino == own.st_ino) {
    published_id_ = IdentityOf(now);
  } else {
    CloseConnection();
  }
  if (older_format_) {
    // The older version's log would be applied to the new file by an older opener.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((published_.string() + suffix).c_str());
    older_format_ = false;
  }
  return {};
}

std::error_code RegistryStore::LockPublication(std::chrono::steady_clock::time_point deadline) {
  if (publication_lock_fd_ < 0) return {};
  return FlockUntil(publication_lock_fd_, deadline);
}

void RegistryStore::UnlockPublication() {
  if (publication_lock_fd_ >= 0) (void)::flock(publication_lock_fd_, LOCK_UN);
}

std::error_code RegistryStore::Publish() {
  auto ec = WriteCopy(db_, published_, ".publish-" + published_.filename().string(), published_mode_);
  if (ec) {
    NoticeText("registry: the change is kept in root's working copy but could not be published to " +
               published_.string() + " (" + ec.message() + "); other users see it after the next write");
  }
  return ec;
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

void RegistryStore::CloseConnection() {
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  statements_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

RegistryStore::~RegistryStore() {
  CloseConnection();
  if (publication_lock_fd_ >= 0) ::close(publication_lock_fd_);
}

std::error_code RegistryStore::Exec(const char* sql) {
  if (!db_) return RegistryErrc::kStoreUnavailable;
  return SqliteError(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

std::error_code RegistryStore::ExecFixed(const char* sql) {
  auto s = Prepare(sql);
  if (!s) return s.error();
  return s->Run();
}

std::error_code RegistryStore::ExecUntil(const char* sql, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto ec = ExecFixed(sql);
    if (!IsBusy(ec) || std::chrono::steady_clock::now() >= deadline) return ec;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<RegistryStore::Statement> RegistryStore::Prepare(const char* sql) {
  if (!db_) return make_error_code(RegistryErrc::kStoreUnavailable);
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

namespace {

// Ends a bounded stretch of work when it goes out of scope.
struct EndWork {
  std::chrono::steady_clock::time_point& deadline;
  ~EndWork() { deadline = std::chrono::steady_clock::time_point::max(); }
};

}  // namespace

std::error_code RegistryStore::Initialize(bool wal, bool read_only) {
  // Runs on a store no other thread sees yet, or under mu_ (Refresh): it takes no lock,
  // since a thread in a transaction (holding mu_) may wait for the cache, which is held
  // while a store is made.
  work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
  EndWork end_work{work_deadline_};
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  const auto deadline = BusyDeadline();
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

  if (read_only) {
    // A published file is always a whole store.
    if (app_id != kApplicationId || !has_tables) return RegistryErrc::kStoreCorrupt;
  } else {
    // WAL lets readers go on while one process writes. A store that cannot be switched
    // (a read-only file) still works with the journal it has.
    (void)retry([&] { return Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"); });
    (void)Exec("PRAGMA synchronous=NORMAL");
  }
  (void)Exec("PRAGMA cell_size_check=ON");

  if (!read_only && (app_id != kApplicationId || !has_tables)) {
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

std::error_code RegistryStore::RunStep(const Body& body, bool write) {
  if (write && !txn_write_) return std::make_error_code(std::errc::invalid_argument);
  if (!db_) return RegistryErrc::kStoreUnavailable;
  work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
  EndWork end_work{work_deadline_};
  Txn txn(*this);
  if (!write) return body(txn);
  if (auto ec = ExecFixed("SAVEPOINT kv_step")) return ec;
  auto ec = body(txn);
  if (ec) (void)ExecFixed("ROLLBACK TO kv_step");
  (void)ExecFixed("RELEASE kv_step");
  return ec;
}

std::error_code RegistryStore::StartTransaction(bool write, std::chrono::steady_clock::time_point deadline) {
  switch (access_) {
    case Access::kShared:
      return {};
    case Access::kReader:
      if (write) return std::make_error_code(std::errc::permission_denied);
      return Refresh();
    case Access::kWriter:
      return write ? LockPublication(deadline) : std::error_code();
    case Access::kGroup:
      if (write) {
        if (auto ec = LockGroup()) return ec;
      }
      if (auto ec = RefreshGroup()) {
        UnlockGroup();
        return ec;
      }
      return {};
  }
  return {};
}

std::error_code RegistryStore::FinishTransaction(bool write, bool committed) {
  std::error_code ec;
  if (write && access_ == Access::kWriter) {
    if (committed) ec = Publish();
    UnlockPublication();
  }
  if (write && access_ == Access::kGroup) {
    if (committed) ec = PublishGroup();
    // A change that was not published must not be read: the file is read again.
    if (ec) CloseConnection();
    UnlockGroup();
  }
  return ec;
}

std::error_code RegistryStore::RaiseGeneration() {
  auto now = Generation();
  if (!now) return now.error();
  const int64_t next = *now >= INT32_MAX || *now < 0 ? 1 : *now + 1;
  return Exec(("PRAGMA user_version=" + std::to_string(next)).c_str());
}

Result<int64_t> RegistryStore::Generation() {
  auto s = Prepare("PRAGMA user_version");
  if (!s) return s.error();
  auto row = s->Step();
  if (!row) return row.error();
  return *row ? s->Int(0) : 0;
}

std::error_code RegistryStore::Run(const Body& body, bool write) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (write && access_ == Access::kReader) return std::make_error_code(std::errc::permission_denied);
  if (txn_depth_ > 0) return RunStep(body, write);
  const auto deadline = BusyDeadline();
  if (auto ec = StartTransaction(write, deadline)) return ec;
  auto pause = std::chrono::milliseconds(1);
  std::error_code ec;
  {
    EndWork end_work{work_deadline_};
    for (;;) {
      work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
      ec = ExecFixed(write ? "BEGIN IMMEDIATE" : "BEGIN");
      if (!ec) {
        Txn txn(*this);
        ec = body(txn);
        if (!ec && write && access_ == Access::kWriter) ec = RaiseGeneration();
        if (!ec) ec = ExecFixed("COMMIT");
        if (ec && !sqlite3_get_autocommit(db_)) (void)ExecFixed("ROLLBACK");
      }
      if (!IsBusy(ec) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  auto finished = FinishTransaction(write, !ec);
  return ec ? ec : finished;
}

std::error_code RegistryStore::Begin(bool write) {
  mu_.lock();
  if (txn_depth_ > 0) {
    if (write && !txn_write_) {
      mu_.unlock();
      return std::make_error_code(std::errc::invalid_argument);
    }
    ++txn_depth_;
    return {};
  }
  const auto deadline = BusyDeadline();
  std::error_code ec = StartTransaction(write, deadline);
  if (!ec) {
    work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
    EndWork end_work{work_deadline_};
    ec = ExecUntil(write ? "BEGIN IMMEDIATE" : "BEGIN", deadline);
    if (ec) (void)FinishTransaction(write, false);
  }
  if (ec) {
    mu_.unlock();
    return ec;
  }
  txn_depth_ = 1;
  txn_write_ = write;
  txn_undone_ = false;
  return {};
}

std::error_code RegistryStore::End(bool commit) {
  // The caller holds mu_ since its Begin.
  if (txn_depth_ <= 0) return std::make_error_code(std::errc::invalid_argument);
  if (!commit) txn_undone_ = true;
  if (--txn_depth_ > 0) {
    mu_.unlock();
    return {};
  }
  std::error_code ec;
  bool committed = false;
  {
    work_deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
    EndWork end_work{work_deadline_};
    if (!txn_write_ || txn_undone_) {
      (void)ExecFixed("ROLLBACK");
      // The outermost commit cannot keep what an inner step undid.
      if (txn_write_ && commit) ec = std::make_error_code(std::errc::operation_canceled);
    } else {
      if (access_ == Access::kWriter) ec = RaiseGeneration();
      if (!ec) ec = ExecUntil("COMMIT", BusyDeadline());
      if (ec && db_ && !sqlite3_get_autocommit(db_)) (void)ExecFixed("ROLLBACK");
      committed = !ec;
    }
  }
  auto finished = FinishTransaction(txn_write_, committed);
  if (!ec) ec = finished;
  txn_write_ = false;
  txn_undone_ = false;
  mu_.unlock();
  return ec;
}

}  // namespace kv
