#pragma once
// The SQLite database behind one hive file. Internal to the registry: callers use
// RegistryKey. One connection per file and process, shared by every key of that hive
// and guarded by one mutex; each call runs as one transaction.
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // when needed. A store whose file was removed or replaced is opened anew. A file of
  // ours with a looser mode (an older version's) is narrowed to the mode. Without
  // `wal` the store keeps a rollback journal, so that users who may only read it
  // (the root-owned machine hive) need no write access to anything.
  //
  // Opening is defensive: the file's schema must be the store's own tables (a view,
  // trigger or other table is refused as kStoreCorrupt), SQL functions and virtual
  // tables in the schema are not trusted, and every transaction has kTimeLimit of
  // work before it fails with timed_out, so that a crafted file cannot hang a program.
  static Result<std::shared_ptr<RegistryStore>> ForFile(const std::filesystem::path& file, mode_t mode,
                                                        bool wal = true);
  static constexpr std::chrono::milliseconds kTimeLimit{3000};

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
  // error. While the store is busy the whole transaction is retried.
  std::error_code Read(const Body& body) { return Run(body, false); }
  std::error_code Write(const Body& body) { return Run(body, true); }

 private:
  explicit RegistryStore(sqlite3* db) : db_(db) {}
  static Result<std::shared_ptr<RegistryStore>> OpenFile(const std::filesystem::path& file, mode_t mode,
                                                         bool wal);
  std::error_code Initialize(bool wal);
  std::error_code CheckSchema();
  static int Progress(void* self);
  std::error_code Exec(const char* sql);
  Result<Statement> Prepare(const char* sql);
  std::error_code Run(const Body& body, bool write);

  std::mutex mu_;
  sqlite3* db_;
  std::chrono::steady_clock::time_point work_deadline_ = std::chrono::steady_clock::time_point::max();
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace kv
