#pragma once
// The SQLite database behind one hive file. Internal to the registry: callers use
// RegistryKey. One connection per file and process, shared by every key of that hive
// and guarded by one mutex; each call runs as one transaction, or as one step of a
// transaction that spans several calls (Begin, End).
//
// A hive that root writes and every user reads (the installed machine hive) is kept as
// two files, so that no lock another user can take ever makes root wait:
//   published  the file others read: opened read-only and without locks (SQLite's
//              immutable mode), never changed in place. A reader looks at the file's
//              identity (one lstat) before each transaction and opens the new file when
//              it was replaced, so it always reads one whole published state.
//   working    root's own copy in a folder only root can open. Root reads and writes it
//              with SQLite's locking, which only root's processes can take part in,
//              and after every committed write publishes it whole: a copy written
//              beside the published file and renamed over it. One root-only lock file
//              keeps writes and their publication in order.
// Every committed write raises the working copy's generation (SQLite's user version),
// which the published copy carries along: root's next open of the store that finds the
// published file missing or of another generation (a writer ended between its commit
// and its publication) publishes the working copy before anything else.
//
// A hive that the product's group writes (the installed product hive) is one published
// file that any member replaces whole, so that no member can make another user wait:
//   reading    the file is read into memory (opened without following links or
//              blocking, at most kMaxGroupHiveBytes) and that copy is used until the
//              file is replaced (one lstat before each transaction); no lock is taken.
//   writing    a lock file beside it is taken without waiting (kStoreBusy at once
//              while another holds it), the change is made to the copy in memory,
//              which is written beside the file and renamed over it. A writer that ends
//              half-way leaves the published file as it was.
// A file of an older version (kept with SQLite's write-ahead log) is read as its main
// file stands; its first publication leaves the log behind.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Result.h"

namespace kv {

// The error code of a SQLite result code.
std::error_code SqliteError(int rc);

class RegistryStore {
 public:
  // The process's store for a file, opened (and the file created with the given mode)
  // when needed. A store whose file was removed, replaced or given other rights is
  // opened anew. A file of ours with a looser mode (an older version's) is narrowed to
  // the mode. Without `wal` the store keeps a rollback journal.
  //
  // Opening is defensive: the file's schema must be the store's own tables (a view,
  // trigger or other table is refused as kStoreCorrupt), SQL functions and virtual
  // tables in the schema are not trusted, and every transaction has kTimeLimit of
  // work before it fails with timed_out, so that a crafted file cannot hang a program.
  static Result<std::shared_ptr<RegistryStore>> ForFile(const std::filesystem::path& file, mode_t mode,
                                                        bool wal = true);
  // The process's store for a hive that root writes and others read (see above):
  // `published` is the file others read (given `mode` when published), `writer_folder`
  // root's private folder of the working copy. Root gets the working copy (made from
  // the published file the first time, and published at once when there is none);
  // any other user the published file, read-only (kStoreUnavailable while there is
  // none).
  static Result<std::shared_ptr<RegistryStore>> ForPublishedFile(const std::filesystem::path& published,
                                                                 mode_t mode,
                                                                 const std::filesystem::path& writer_folder);
  // The process's store for a hive that the product's group writes (see above):
  // `published` gets `mode` when published; a missing file is an empty hive.
  static Result<std::shared_ptr<RegistryStore>> ForGroupFile(const std::filesystem::path& published, mode_t mode);
  static constexpr std::chrono::milliseconds kTimeLimit{3000};
  static constexpr size_t kMaxGroupHiveBytes = size_t{32} << 20;

  // A published file read by another user: every write is permission_denied.
  bool IsReadOnly() const { return access_ == Access::kReader; }
  // A group hive last read from a file of an older version; true once, for the caller
  // that brings it up to date (its next write publishes it in the present form).
  bool TakeOlderFormat();

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // A prepared statement of the store, reset when it goes out of scope.
  class Statement {
   public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement();
    Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view bytes);  // as a BLOB
    // True with a row, false when done.
    Result<bool> Step();
    // Runs to the end; an error when a step fails.
    std::error_code Run();
    int64_t Int(int column) const;
    std::string Bytes(int column) const;

   private:
    sqlite3_stmt* s_;
    std::error_code bind_error_;
  };

  // What a transaction body sees.
  class Txn {
   public:
    explicit Txn(RegistryStore& store) : store_(store) {}
    Result<Statement> Prepare(const char* sql) { return store_.Prepare(sql); }
    int64_t LastInsertId() const;
    int Changes() const;

   private:
    RegistryStore& store_;
  };
  using Body = std::function<std::error_code(Txn&)>;

  // Runs the body in a read or a write transaction and commits when it returns no
  // error. While the store is busy the whole transaction is retried. Inside a
  // transaction of this thread (Begin) the body runs as a step of it: a failed write
  // step is undone alone.
  std::error_code Read(const Body& body) { return Run(body, false); }
  std::error_code Write(const Body& body) { return Run(body, true); }

  // A transaction over several calls of the calling thread, which other threads of the
  // process wait for. Nested Begin calls join the outer transaction (a write inside a
  // read-only one is invalid_argument); each Begin is ended by one End on the same
  // thread. A read transaction sees one state of the store throughout; a write
  // transaction is committed (and published) by the outermost End with `commit`, and
  // undone by an End without it or when an inner one was undone.
  std::error_code Begin(bool write);
  std::error_code End(bool commit);

 private:
  enum class Access {
    kShared,     // one file, SQLite's locking between its users
    kReader,     // a published file, read-only and without locks
    kWriter,     // root's working copy, published after every write
    kGroup,      // a group's published file, read into memory, replaced whole by writers
  };
  // What tells one published file from its successor.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  RegistryStore(sqlite3* db, Access access) : db_(db), access_(access) {}
  using Opener = std::function<Result<std::shared_ptr<RegistryStore>>()>;
  static Result<std::shared_ptr<RegistryStore>> FromCache(const std::filesystem::path& file, bool self_refreshing,
                                                          const Opener& open);
  static Result<std::shared_ptr<RegistryStore>> OpenFile(const std::filesystem::path& file, bool wal);
  static Result<std::shared_ptr<RegistryStore>> OpenReader(const std::filesystem::path& published);
  static Result<std::shared_ptr<RegistryStore>> OpenWriter(const std::filesystem::path& published, mode_t mode,
                                                           const std::filesystem::path& writer_folder);
  static std::optional<FileIdentity> IdentityOf(const std::filesystem::path& file);
  static FileIdentity IdentityOf(const struct stat& st);
  static Result<std::shared_ptr<RegistryStore>> OpenGroup(const std::filesystem::path& published, mode_t mode);
  std::error_code Initialize(bool wal, bool read_only);
  std::error_code CheckSchema();
  static int Progress(void* self);
  std::error_code Exec(const char* sql);
  // One fixed statement (a string literal): compiled once per connection.
  std::error_code ExecFixed(const char* sql);
  Result<Statement> Prepare(const char* sql);
  std::error_code Run(const Body& body, bool write);
  std::error_code RunStep(const Body& body, bool write);
  void CloseConnection();
  // Reader: opens the published file anew when it was replaced.
  std::error_code Refresh();
  // What a transaction needs first (a reader's refresh, a writer's lock), and what
  // follows its end (a writer's publication); `committed`: a write was committed.
  std::error_code StartTransaction(bool write, std::chrono::steady_clock::time_point deadline);
  std::error_code FinishTransaction(bool write, bool committed);
  // Writer: raises the generation inside the write transaction; the generation.
  std::error_code RaiseGeneration();
  Result<int64_t> Generation();
  // Group hive: reads the published file into memory when it was replaced (or is
  // missing: an empty hive); takes and leaves the writers' lock; publishes the copy.
  std::error_code RefreshGroup();
  std::error_code LoadGroupCopy(int fd, size_t size);
  std::error_code LockGroup();
  void UnlockGroup();
  std::error_code PublishGroup();
  // Writer: the lock that keeps writes and publications in order, and the publication.
  std::error_code LockPublication(std::chrono::steady_clock::time_point deadline);
  void UnlockPublication();
  std::error_code Publish();
  // Runs one fixed statement until it is no longer busy, or the deadline.
  std::error_code ExecUntil(const char* sql, std::chrono::steady_clock::time_point deadline);

  std::recursive_mutex mu_;
  sqlite3* db_;
  const Access access_;
  std::filesystem::path published_;   // kReader, kWriter
  mode_t published_mode_ = 0644;      // kWriter
  FileIdentity published_id_;         // kReader: the file db_ reads
  int publication_lock_fd_ = -1;      // kWriter
  int group_lock_fd_ = -1;            // kGroup, while a write runs
  bool group_file_read_ = false;      // kGroup: db_ holds the copy of the file published_id_ names
  bool older_format_ = false;         // kGroup: that file was of an older version
  bool older_format_offered_ = false; // kGroup: TakeOlderFormat said so once
  int txn_depth_ = 0;                 // Begin calls not yet ended (held by one thread)
  bool txn_write_ = false;
  bool txn_undone_ = false;           // an inner End undid the transaction
  std::chrono::steady_clock::time_point work_deadline_ = std::chrono::steady_clock::time_point::max();
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace kv
