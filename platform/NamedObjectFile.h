#pragma once
// What named events and mutexes share: the wait results, who may use an object, and
// the per-name file that holds an object's state.
//
// A named object is a small file in a runtime folder. Its state is kept by the kernel:
// a few words of the file, read and written whole (never mapped into memory) under a
// lock of the file; a mutex is a lock of the file that its owner holds; waiters are
// woken by the file's change notices. Every handle holds a shared lock on the file, so
// the object exists exactly while some process holds a handle, also after its creator
// crashed. A file left behind by processes that all died holds no lock: opening it
// fails as if it were missing, and creating over it starts a fresh object. Whatever a
// file holds, a handle only ever reads numbers from it: a damaged file may give a
// wrong state, never a crash or a hang past a wait's time-out.
//
// Names: a plain name lives only in the caller's private per-user folder. A "Global\"
// name: root's objects live in the machine-wide folder that only root writes (made by
// scripts/install-machine); another user first looks there for root's object of that
// name and joins it, else creates and joins its own in a private folder of its own.
// So nobody can take a name away from root or from another user, and nobody but root
// creates a file where root's objects are. An object file is joined only when its owner
// is root or the caller (permission_denied otherwise). Root's objects are private to
// root (0600) whatever access was asked for: an object that others could open, they
// could hold (its locks, its state) to make root wait; another user who asks for one
// of root's names gets an object of its own. Names are
// case-sensitive, at most kMaxObjectNameBytes long, and events and mutexes share one
// namespace. An empty name makes an unnamed object, private to the process.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

// How a wait ended.
enum class ObjectWaitResult {
  kSignaled,   // the event was set / the mutex is now owned by the caller
  kAbandoned,  // the mutex is now owned by the caller; its last owner ended without releasing it
  kTimedOut,
  kFailed,     // invalid handle or system failure
};

// A wait that ends only when the object is signalled.
inline constexpr std::chrono::milliseconds kInfiniteWait = std::chrono::milliseconds::max();

// Who may use a named object.
enum class ObjectAccess {
  kCreator,   // the user who created it (default security)
  kEveryone,  // every local user of the product ("an empty DACL"); never for root's objects
};

inline constexpr size_t kMaxObjectNameBytes = 260;

// The file behind one handle of a named object. Internal to libkvplatform.
class NamedObjectFile {
 public:
  enum class Kind : uint32_t { kEvent = 1, kMutex = 2 };
  // Bytes of state an object may keep.
  static constexpr size_t kStateBytes = 64;
  // Longest a state change waits for another handle's state change.
  static constexpr std::chrono::seconds kStateLockTimeout{5};

  // Fills the state of a new object (kStateBytes, zeroed); runs before any other
  // process sees it, given the object's open file.
  using InitFn = std::function<void(void* state, int fd)>;

  // Creates the object, or opens the live one of that name (existed() tells which).
  // EINVAL: a bad name, or the name belongs to an object of another kind.
  static Result<std::unique_ptr<NamedObjectFile>> CreateOrOpen(std::string_view name, Kind kind,
                                                               ObjectAccess access,
                                                               const InitFn& init);
  // Opens a live object. ENOENT when no process holds one of that name.
  static Result<std::unique_ptr<NamedObjectFile>> Open(std::string_view name, Kind kind);

  ~NamedObjectFile();
  NamedObjectFile(const NamedObjectFile&) = delete;
  NamedObjectFile& operator=(const NamedObjectFile&) = delete;

  bool existed() const { return existed_; }
  // The open file (read and write). Its byte kOwnerByte is the mutex lock.
  int fd() const { return fd_; }
  static constexpr off_t kOwnerByte = 3;
  // The file's identity (device and inode), the same for every handle of the object.
  std::pair<dev_t, ino_t> id() const { return id_; }
  // True while the object's name still leads to this very file (always for an unnamed
  // object). A lock taken on a file that its name no longer leads to keeps nobody out.
  bool StillNamed() const;

  // The state: read and changed whole, a change under the state lock. A short or
  // damaged file reads as zeros past its end.
  std::error_code LockState() const;  // timed_out after kStateLockTimeout
  void UnlockState() const;
  std::error_code ReadState(void* out, size_t bytes) const;
  std::error_code WriteState(const void* in, size_t bytes) const;

  // Keeps the file and the hold until the process ends (a mutex that a thread of this
  // process still owns).
  void KeepForProcessLife() { keep_ = true; }

  // The file name that stands for an object name in its folder (exposed for tests).
  KV_PLATFORM_API static std::string FileNameFor(std::string_view bare_name);

 private:
  struct Folder {
    std::filesystem::path path;
    bool machine_wide;
    bool roots;            // the folder of root's objects
    std::error_code error;  // set: a folder that cannot be used, in its place
  };
  NamedObjectFile() = default;
  static Result<std::vector<Folder>> FoldersFor(bool machine_wide);
  static Result<std::unique_ptr<NamedObjectFile>> Find(std::string_view name, Kind kind, bool create,
                                                       ObjectAccess access, const InitFn& init);
  static Result<std::unique_ptr<NamedObjectFile>> CreateUnnamed(const InitFn& init);
  static Result<std::unique_ptr<NamedObjectFile>> Acquire(const Folder& folder, std::string_view bare, Kind kind,
                                                          bool create, ObjectAccess access, const InitFn& init);

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string file_name_;
  std::pair<dev_t, ino_t> id_{};
  bool existed_ = false;
  bool keep_ = false;
  // The state lock is a lock of this open file, which does not keep apart the threads that
  // share it: they take this first.
  mutable std::mutex state_mu_;
};

// Waits until one of some object files may have changed: written or closed by any
// process. Without change notices (none left for this user, or a file that gives none)
// it looks again every few milliseconds. A change may also be reported that was none.
class ObjectChangeWatch {
 public:
  explicit ObjectChangeWatch(std::span<const NamedObjectFile* const> files);
  ~ObjectChangeWatch();
  ObjectChangeWatch(const ObjectChangeWatch&) = delete;
  ObjectChangeWatch& operator=(const ObjectChangeWatch&) = delete;

  // Returns at a change, at the deadline, or after a bounded pause, whichever is first:
  // `noticed_pause` when every file gives change notices, a short one otherwise.
  void WaitUntil(std::chrono::steady_clock::time_point deadline,
                 std::chrono::milliseconds noticed_pause = std::chrono::milliseconds(100));
  // Without waiting: whether one of the files may have changed since the last call (a
  // change that any process finished before the call shows); always true without
  // change notices.
  bool TakeChanges();

 private:
  int fd_ = -1;
  bool complete_ = true;  // every file gives change notices
};

// Orders what threads of this process did before changing an object before what a
// thread does after it saw the change (the kernel orders it; thread checkers learn it here).
void PublishObjectChange();
void ObserveObjectChange();

}  // namespace kv
