#pragma once
// A mutex shared between processes by name. It is owned by a thread; the owning thread
// may wait on it again (each wait needs its own release). When the owning thread or
// its process ends without releasing it, the mutex is abandoned: the next wait gets it
// and learns so (ObjectWaitResult::kAbandoned).
//
// The mutex exists while some process holds a handle to it, also after its creator
// crashed; when the last holder ends, however it ends, the name is gone. Names and
// who may use a mutex: platform/NamedObjectFile.h. Closing a handle while a thread of
// this process owns the mutex through it keeps the object until the process ends.
#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/Export.h"
#include "platform/NamedObjectFile.h"
#include "platform/Result.h"

namespace kv {

class KV_PLATFORM_API NamedMutex {
 public:
  // Creates the mutex (owned by the calling thread when `initially_owned`), or opens the
  // live one of that name: existed() then says so, and it is not taken.
  static Result<NamedMutex> Create(std::string_view name, bool initially_owned,
                                   ObjectAccess access = ObjectAccess::kCreator);
  // Opens a live mutex; ENOENT when no process holds one of that name. EINVAL when the
  // name belongs to an event.
  static Result<NamedMutex> Open(std::string_view name);

  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  bool existed() const;

  // Takes the mutex, waiting at most `timeout` (kInfiniteWait: without limit; zero:
  // only tries). kSignaled or kAbandoned: the calling thread owns it now.
  ObjectWaitResult Wait(std::chrono::milliseconds timeout);
  // Gives up one ownership of the calling thread. EPERM when it does not own the mutex.
  std::error_code Release();

 private:
  struct Impl;
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
