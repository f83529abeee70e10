#pragma once
// The registry: a tree of keys holding named, typed values, kept in SQLite with one
// database per hive.
//
//   HKEY_LOCAL_MACHINE  three files once the machine-wide places are installed
//                       (MachineWideInstalled()): the machine hive
//                       MachineStateFolder()/"registry.db", root-owned and world-
//                       readable (0644); the product hive
//                       ProductStateFolder()/"registry.db", root and the product's
//                       group (0664, in a folder the group writes), for the product
//                       key's run-time records that no program acts on; and the
//                       calling user's own HKEY_CURRENT_USER file for that user's
//                       choices below the product key. Which keys and values go where
//                       is one table (RegistryHives.cpp); callers see one tree.
//                       Without an install it is one private file of the running
//                       user (0600), noted once in the log.
//   HKEY_CLASSES_ROOT   not a store of its own: HKEY_LOCAL_MACHINE "Software\Classes"
//                       seen as a root.
//   HKEY_CURRENT_USER   UserStateFolder()/"registry.db", private to its user (0600).
//   HKEY_USERS          MachineStateFolder()/"users.db", a machine-wide hive of its own
//                       (root-owned when installed) whose subkey ".DEFAULT" holds the
//                       settings given to new users. It is not linked to
//                       HKEY_CURRENT_USER: the current user's hive is reached through
//                       HKEY_CURRENT_USER only.
//
// Every store file and its -wal and -shm are created with the modes above, never
// writable by others; a user who may not write a hive gets permission_denied.
//
// Names. Key and value names compare without regard to ASCII case and keep the case
// they were created with (a later write under another case keeps the first spelling).
// Bytes above 0x7F compare exactly. A key path is a list of names separated by '\';
// empty components (leading, trailing or doubled separators) are skipped, so
// "\Software\\Kv\" names "Software\Kv" and "" names the open key itself. A key name
// holds 1 to kMaxKeyNameBytes bytes and no NUL; a value name (empty for the key's
// default value) at most kMaxValueNameBytes bytes, no NUL, and may contain '\'.
//
// Values keep their type and their bytes exactly as written; no conversion is done.
//
// Order. Values enumerate in the order they were created (an overwritten value keeps
// its place; a deleted and re-created one goes last); subkeys enumerate sorted by
// their upper-cased names, byte by byte. The order is the same in every process and
// after a restart, since writers and readers compute digests over it.
//
// Concurrency. Every write is one transaction; RegistryTransaction makes several calls
// one. Any number of threads and processes may read and write one hive at once: the
// store runs in WAL mode, waits while another writer holds it and retries; after
// kBusyDeadline of contention a call fails with RegistryErrc::kStoreBusy. A commit
// survives a crash of the program at once and a power loss after the next checkpoint,
// so Flush() has nothing to do. A process must not open a store file through any other
// copy of SQLite (its POSIX locks would be dropped). A forked child opens its own
// connection when it first opens a key; keys it inherited from its parent must not be
// used in the child.
//
// Readers never hold off root. The root-owned hives (the machine hive and HKEY_USERS,
// once installed) are written by root in a working copy of its own,
// MachineStateFolder()/"writer" (0700), and published whole after every committed
// write: a copy renamed over the file above. Other users read the published file
// without taking any lock, each transaction from one whole published state; no lock
// anybody else can take on any of these files makes root's write wait. A writer that
// ended between its commit and its publication is made good by root's next open.
//
// Nobody waits on the product hive. It is read without locks (a copy in memory of the
// file, taken again when the file is replaced), and written by replacing the file
// whole; a writer that finds another one (or a member's lock) at work gives up at once
// with RegistryErrc::kStoreBusy. What a member does to it (damage included) hides at
// most the product hive's own keys and values. Machine values never need it: the keys
// that hold them are made in the machine hive at install (OpenStoreFiles), and keys of
// several files are looked up in the machine hive, then the caller's own, then the
// product hive, and made by a user other than root in that user's own hive.
//
// Errors. Calls return std::error_code or Result<T>; nothing throws:
//   no_such_file_or_directory  the key or value does not exist
//   invalid_argument           a name, path or type the registry cannot hold
//   file_too_large             value data above kMaxValueBytes
//   directory_not_empty        DeleteKey of a key that has subkeys
//   permission_denied          the store file cannot be written by this user
//   RegistryErrc::*            the store itself (corrupt, unreadable, busy) or a key
//                              deleted while it was open
// A handle whose key was deleted (by this or another process) fails every call with
// RegistryErrc::kKeyDeleted; a key re-created under the same path is a new key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

// Value types, with their Win32 numbers.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

// True for the types above.
KV_PLATFORM_API bool IsRegistryType(uint32_t type);

inline constexpr size_t kMaxKeyNameBytes = 255;
inline constexpr size_t kMaxValueNameBytes = 16383;
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueBytes = 16u << 20;
inline constexpr std::chrono::seconds kBusyDeadline{20};

enum class RegistryHive { LocalMachine, ClassesRoot, CurrentUser, Users };

// Failures of the store itself.
enum class RegistryErrc {
  kStoreCorrupt = 1,  // the file is damaged or is no registry store
  kStoreUnavailable,  // the file or its folder cannot be opened or read
  kKeyDeleted,        // the open key was deleted
  kStoreBusy,         // other writers held the store past kBusyDeadline
  kStoreFailed,       // any other failure of the database
};
KV_PLATFORM_API const std::error_category& RegistryCategory();
KV_PLATFORM_API std::error_code make_error_code(RegistryErrc e);

// The Win32 error number that the registry functions would have given for a failure
// (2 not found, 5 access denied, 87 bad parameter, 1015 corrupt, 1018 key deleted,
// ...); 0 for no error.
KV_PLATFORM_API uint32_t RegistryErrorToWin32(std::error_code ec);

struct RegistryValue {
  uint32_t type = REG_NONE;
  std::string data;  // raw bytes as written
};

struct RegistryValueInfo {
  uint32_t type = REG_NONE;
  uint32_t size = 0;  // bytes of data
};

struct RegistryKeyInfo {
  uint32_t subKeys = 0;
  uint32_t maxSubKeyLen = 0;     // bytes of the longest subkey name
  uint32_t values = 0;
  uint32_t maxValueNameLen = 0;  // bytes of the longest value name
  uint32_t maxValueLen = 0;      // bytes of the largest value's data
  std::chrono::system_clock::time_point lastWriteTime;
};

class RegistryStore;
class RegistryTransaction;
enum class HiveFile;

// One open key. Copies refer to the same key. A default-constructed key is not open;
// every call on it fails with invalid_argument.
class KV_PLATFORM_API RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(const RegistryKey&);
  RegistryKey& operator=(const RegistryKey&);
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;

  // Opens an existing key; no_such_file_or_directory when any part of the path is
  // missing. The empty path opens the hive's root.
  static Result<RegistryKey> Open(RegistryHive hive, std::string_view path);
  // Whether this process may write the hive's store (for HKEY_LOCAL_MACHINE: the
  // machine hive). A store not made yet counts as writable when its folder is.
  static bool CanWriteHive(RegistryHive hive);
  // The database files that hold a hive's keys (HKEY_LOCAL_MACHINE: the machine hive's
  // and the product hive's), for programs that watch them for changes.
  static std::vector<std::filesystem::path> StoreFiles(RegistryHive hive);
  // Opens every file that holds the hive's keys, making those that are missing, so
  // that setup, running as root, makes the machine-wide ones; for HKEY_LOCAL_MACHINE
  // also the product hive and the caller's own, as far as the caller may (only the
  // hive's own file counts for the result). Other calls open those two only when a key
  // or value lies there.
  static std::error_code OpenStoreFiles(RegistryHive hive);
  // Opens the key, creating it and every missing key above it in one transaction.
  static Result<RegistryKey> Create(RegistryHive hive, std::string_view path);
  // Deletes a key that has no subkeys, with its values. The hive root (and the root
  // of HKEY_CLASSES_ROOT) cannot be deleted (invalid_argument).
  static std::error_code DeleteKey(RegistryHive hive, std::string_view path);
  // Deletes a key with everything below it, in one transaction.
  static std::error_code DeleteTree(RegistryHive hive, std::string_view path);

  // The same below this key.
  Result<RegistryKey> OpenSubKey(std::string_view path) const;
  Result<RegistryKey> CreateSubKey(std::string_view path) const;
  std::error_code DeleteSubKey(std::string_view path) const;
  std::error_code DeleteSubTree(std::string_view path) const;

  bool IsOpen() const { return store_ != nullptr; }
  RegistryHive Hive() const { return hive_; }
  // The key's path below its hive root, components joined by '\', as first spelt.
  const std::string& Path() const { return path_; }

  Result<RegistryValue> GetValue(std::string_view name) const;
  Result<RegistryValueInfo> QueryValue(std::string_view name) const;
  // Creates or overwrites a value; the type must satisfy IsRegistryType.
  std::error_code SetValue(std::string_view name, uint32_t type, std::string_view bytes) const;
  std::error_code DeleteValue(std::string_view name) const;

  // Typed helpers. SetString stores the text and one terminating NUL (REG_SZ or
  // REG_EXPAND_SZ); GetString accepts both types and ends at the first NUL.
  // SetDword stores 4 little-endian bytes; GetDword wants REG_DWORD of 4 bytes.
  // A value of another type reads as invalid_argument.
  std::error_code SetString(std::string_view name, std::string_view text, uint32_t type = REG_SZ) const;
  std::error_code SetDword(std::string_view name, uint32_t value) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<uint32_t> GetDword(std::string_view name) const;

  // Names in enumeration order (see above), as one consistent snapshot.
  Result<std::vector<std::string>> ValueNames() const;
  Result<std::vector<std::string>> SubKeyNames() const;
  // The name at one index of that order; no_such_file_or_directory past the end.
  Result<std::string> ValueNameAt(size_t index) const;
  Result<std::string> SubKeyNameAt(size_t index) const;

  Result<RegistryKeyInfo> QueryInfo() const;

  // Nothing to do: every write is committed when its call returns.
  std::error_code Flush() const;

 private:
  friend class RegistryTransaction;
  RegistryKey(std::shared_ptr<RegistryStore> store, int64_t id, RegistryHive hive, std::string path);
  static Result<RegistryKey> Root(RegistryHive hive, bool create);
  Result<RegistryKey> Descend(std::string_view path, bool create) const;
  std::error_code Remove(std::string_view path, bool tree) const;
  // Keys that live in several HKEY_LOCAL_MACHINE files.
  Result<RegistryKey> HiveRootFor(const std::string& full, bool& split) const;
  Result<RegistryKey> SplitDescend(std::string_view path, bool create) const;
  std::error_code SplitRemove(std::string_view path, bool tree) const;
  Result<RegistryKey> SideKey(HiveFile file, bool create) const;
  Result<RegistryKey> ValueSide(std::string_view value_name, bool create) const;
  Result<std::vector<std::string>> SplitNames(bool values) const;
  std::shared_ptr<RegistryStore> StoreOf(HiveFile file) const;
  RegistryKey SplitCopy(const std::string& path) const;

  std::shared_ptr<RegistryStore> store_;
  // For a key of several files (split_): store_ is the machine hive's; the product
  // hive's and the calling user's are found when needed (StoreOf); such a key is looked
  // up by its path in each file on every call.
  bool split_ = false;
  int64_t id_ = 0;
  RegistryHive hive_ = RegistryHive::LocalMachine;
  std::string path_;
};

// Several calls of the calling thread as one transaction of the file that holds a
// hive's own keys (for HKEY_LOCAL_MACHINE the machine hive: the parental-control
// store, the Winsock catalog, the classes). A read transaction sees one state of that
// file throughout, also while others write; a write transaction's changes are seen by
// others whole, at Commit, or never (destroyed without Commit, it is undone). Other
// threads of the process wait for it; it must end on the thread that began it.
// Transactions nest: an inner one joins the outer (a write inside a read is
// invalid_argument), and an inner one undone makes the outer Commit fail
// (operation_canceled). The other files of HKEY_LOCAL_MACHINE (the product hive, the
// user's hive) are not part of it.
class KV_PLATFORM_API RegistryTransaction {
 public:
  enum class Mode { kRead, kWrite };
  static Result<RegistryTransaction> Begin(RegistryHive hive, Mode mode);
  RegistryTransaction(RegistryTransaction&&) noexcept;
  RegistryTransaction& operator=(RegistryTransaction&&) = delete;
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;
  ~RegistryTransaction();

  // Commits a write (a read just ends). The transaction is over whatever it returns.
  std::error_code Commit();

 private:
  explicit RegistryTransaction(std::shared_ptr<RegistryStore> store) : store_(std::move(store)) {}
  std::shared_ptr<RegistryStore> store_;
};

// Splits a key path at '\' into its names, skipping empty components. invalid_argument
// for a name that is too long or holds a NUL, or for more than kMaxKeyDepth names.
KV_PLATFORM_API Result<std::vector<std::string>> SplitRegistryPath(std::string_view path);

}  // namespace kv

namespace std {
template <>
struct is_error_code_enum<kv::RegistryErrc> : true_type {};
}  // namespace std
