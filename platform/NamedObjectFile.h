#pragma once
// What named events and mutexes share: the wait results, who may use an object, and
// the per-name file that holds an object's shared state.
//
// A named object is a file in a runtime folder. Its state lives in a MAP_SHARED
// mapping of that file; every handle holds a shared lock on the file, so the object
// exists exactly while some process holds a handle, also after its creator crashed.
// A file left behind by processes that all died holds no lock: opening it fails as if
// it were missing, and creating over it starts a fresh object.
//
// Names: "Global\NAME" lives only in the machine-wide runtime folder, a plain name only
// in the caller's private per-user folder. An object file owned by another user than
// root or the caller is never joined (permission_denied). A "Global\" object created
// for every user (ObjectAccess::kEveryone) is usable by the machine-wide folder's group
// (0660); any other object file is private (0600). Names are case-sensitive, at most
// kMaxObjectNameBytes long, and events and mutexes share one namespace. An empty name
// makes an unnamed object, private to the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  kEveryone,  // every local user of the product ("an empty DACL")
};

inline constexpr size_t kMaxObjectNameBytes = 260;

// The file behind one handle of a named object. Internal to libkvplatform.
class NamedObjectFile {
 public:
  enum class Kind : uint32_t { kEvent = 1, kMutex = 2 };
  // Bytes of shared state an object may keep.
  static constexpr size_t kStateBytes = 2048;

  // Fills the shared state of a new object; runs before any other process sees it.
  using InitFn = std::function<void(void* state)>;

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

  void* state() const { return state_; }
  bool existed() const { return existed_; }

  // Keeps the mapping and the hold until the process ends (a mutex that a thread of
  // this process still owns must stay mapped).
  void KeepForProcessLife() { keep_ = true; }

  // The file name that stands for an object name in its folder (exposed for tests).
  KV_PLATFORM_API static std::string FileNameFor(std::string_view bare_name);

 private:
  NamedObjectFile() = default;
  static Result<std::unique_ptr<NamedObjectFile>> Acquire(bool machine_wide, std::string_view bare,
                                                          Kind kind, bool create, ObjectAccess access,
                                                          const InitFn& init);

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string file_name_;
  void* map_ = nullptr;
  bool shared_map_ = false;  // from the process's mapping table
  void* state_ = nullptr;
  bool existed_ = false;
  bool keep_ = false;
};

}  // namespace kv
