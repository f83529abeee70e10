#pragma once
// An event shared between processes by name: set, reset, pulsed and waited on, with a
// manual reset (stays set until reset; releases every waiter) or an automatic one (the
// wait that it releases resets it; one waiter per set).
//
// The event exists while some process holds a handle to it, also after its creator
// crashed; when the last holder ends, however it ends, the name is gone. Names and
// who may use an event: platform/NamedObjectFile.h.
//
// A handle may be used by several threads at once. Handles are not shared with child
// processes (close-on-exec); a process that forks without exec must not close the
// parent's handles in the child.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/Export.h"
#include "platform/NamedObjectFile.h"
#include "platform/Result.h"

namespace kv {

class KV_PLATFORM_API NamedEvent {
 public:
  enum class ResetMode { kManual, kAutomatic };
  // Most events one WaitAny call watches.
  static constexpr size_t kMaxWaitObjects = 64;

  // Creates the event, or opens the live one of that name: existed() then says so, and
  // the mode and state stay those of the existing event.
  static Result<NamedEvent> Create(std::string_view name, ResetMode mode, bool initially_set,
                                   ObjectAccess access = ObjectAccess::kCreator);
  // Opens a live event; ENOENT when no process holds one of that name. EINVAL when the
  // name belongs to a mutex.
  static Result<NamedEvent> Open(std::string_view name);

  NamedEvent(NamedEvent&&) noexcept;
  NamedEvent& operator=(NamedEvent&&) noexcept;
  ~NamedEvent();

  bool existed() const;

  // Sets the event: a manual event releases every waiter and stays set; an automatic
  // one releases one waiter (or the next wait) and is reset by that release.
  std::error_code Set();
  std::error_code Reset();
  // Releases the threads waiting right now (all of them, or one for an automatic
  // event) and leaves the event reset. With nobody waiting it only resets the event.
  std::error_code Pulse();

  // Waits until the event is set, at most `timeout` (kInfiniteWait: without limit).
  // A zero timeout only tests (and, for an automatic event, takes) the state.
  ObjectWaitResult Wait(std::chrono::milliseconds timeout);

  struct AnyResult {
    ObjectWaitResult result;
    size_t index;  // the event that released the wait (the lowest set one), when kSignaled
  };
  // Waits until one of the events is set. kFailed for an empty list, more than
  // kMaxWaitObjects or an invalid handle among them.
  static AnyResult WaitAny(std::span<NamedEvent* const> events, std::chrono::milliseconds timeout);

  // Tells without waiting, and without reading the events' states, whether one of them
  // may have been set (or changed otherwise) since the last look: a setting that any
  // process finished before the look shows. It may tell of a change that was none;
  // without change notices it always says so. The events must outlive it.
  class KV_PLATFORM_API Changes {
   public:
    explicit Changes(std::span<NamedEvent* const> events);
    ~Changes();
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    bool Take();

   private:
    std::unique_ptr<ObjectChangeWatch> watch_;
  };

 private:
  struct Impl;
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
