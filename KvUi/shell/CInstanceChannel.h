#pragma once
// The channel between the copies of the user interface of several logons: the list of
// running copies in a file of the machine-wide runtime folder (InstanceList), guarded
// by the mutex "Global\KvUiNotificationMutex"; per copy a liveness mutex that it holds
// for its life (so that "abandoned" means the copy is gone) and a wake event; the
// listener thread that turns a wake into code -1500 for the main thread and
// "Global\KelvarionXpStop" into code -10. The listener ends on an event of its own copy
// (the application event's name is shared by every copy of one user).
//
// It exists only while the multi-logon switch is on; with it off no object of the
// channel is ever made. The list work runs on the main thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KvUi/shell/InstanceList.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"

namespace kv {

// The multi-logon switch: off unless KV_MULTI_LOGON=1 is set together with KV_ROOT
// (only tests turn it on).
bool MultiLogonSwitch();

class CInstanceChannel {
 public:
  static constexpr const char* kListFileName = "KvUiTest";
  static constexpr const char* kListMutexName = "Global\\KvUiNotificationMutex";
  static constexpr const char* kEventPrefix = "Global\\KvUiNotificationEvent";
  static constexpr const char* kStopEventName = "Global\\KelvarionXpStop";
  static constexpr const char* kParametersChangedName = "KelvarionParametersChanged";
  // Codes the channel posts to its copy's window.
  static constexpr int kNotificationCode = -1500;
  static constexpr int kStopCode = -10;
  static constexpr int kBusyCode = -900;
  static constexpr int kIdleCode = -901;
  static constexpr int kSpeedCode = -4;
  static constexpr int kStampCode = -1600;

  // Posts a code and value to this copy's main window (safe from any thread).
  using Post = std::function<void(int code, int64_t value)>;

  CInstanceChannel(std::string user, uint32_t process_id, Post post);
  ~CInstanceChannel();
  CInstanceChannel(const CInstanceChannel&) = delete;
  CInstanceChannel& operator=(const CInstanceChannel&) = delete;

  // Makes this copy's objects, adds its entry and tells the others. False when the list
  // or the objects cannot be made: the copy then works alone.
  bool Open(bool active, uint32_t state);
  bool is_open() const { return open_; }

  void Load();
  void Store();
  void Prune();
  // Prunes, then counts the other copies that have the product enabled.
  int CountActive();
  bool IsAlive(const UiXpData& entry);
  void NotifyOthers();
  // Drops the active role, removes this copy's entry and tells the others.
  void Close();
  // Close, then releases every object of this copy.
  void Destroy();

  // The active role: "KelvarionParametersChanged" held open (created set) while on.
  void SetActiveRole(bool on);
  bool HasActiveRole() const { return parameters_changed_.has_value(); }

  // The listener thread; StopListener ends it and waits for it.
  bool StartListener();
  void StopListener();
  // Sets "Global\KelvarionXpStop": every listener makes its copy exit.
  static void StopAllCopies();

  // This copy's view.
  UiXpData& self() { return self_; }
  const std::vector<UiXpData>& entries() const { return entries_; }
  bool busy = false;
  uint32_t speed = 0;
  uint32_t stamp = 0;
  uint32_t last_stamp = 0;
  uint32_t state = 0;

  static std::string LivenessName(const std::string& user, uint32_t pid);
  static std::string EventName(const std::string& user, uint32_t pid);

 private:
  class ListGuard;
  InstanceList ReadList();
  void WriteList();
  void Listen(NamedEvent& end, NamedEvent own, NamedEvent stop);

  Post post_;
  UiXpData self_;
  std::vector<UiXpData> entries_;  // every copy, this one included, as last read or written
  InstanceList synced_;            // the shared fields as last read or written
  std::vector<UiXpData> dead_;     // copies pruned since then
  bool open_ = false;
  bool closed_ = false;
  int notify_depth_ = 0;
  std::optional<NamedMutex> list_mutex_;
  std::optional<NamedMutex> liveness_;
  std::optional<NamedEvent> own_event_;
  std::optional<NamedEvent> parameters_changed_;
  std::shared_ptr<NamedEvent> listener_end_;
  std::thread listener_;
};

}  // namespace kv
