#pragma once
// Notices to the user interface: the registered message "KelvarionUiMagic" with a
// negative code and a value, to the user interface's hidden window (class and title
// "Kelvarion helper class"), or to every window of this user when it does not run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

class CUiNotifier {
 public:
  // The longest a sent notice (-700) waits for the user interface's answer.
  static constexpr std::chrono::milliseconds kSendTimeout{10000};

  enum Code : int {
    kShowStatus = -2,
    kShowSpeed = -4,
    kStopUi = -10,
    kRestartProxy = -300,
    kAskDisable1 = -600,
    kAskDisable2 = -601,
    kResolveHost = -700,
    kActivityOn = -900,
    kActivityOff = -901,
    kSetPlus = -1000,
    kAvDownloadStart = -1701,
    kAvDownloadComplete = -1702,
    kAvForceDownloadComplete = -1703,
  };

  // The message number, registered on first use.
  static uint32_t Message();
  // Posts to the hidden window, or to every window when it is missing. True when posted.
  static bool Post(int code, int64_t value);
  // Sends to the hidden window and waits for its answer (at most kSendTimeout); nothing
  // when the window does not exist or did not answer. Never broadcast.
  static std::optional<int64_t> Send(int code, int64_t value);
  // Writes a string value of the product key, opened without creating it.
  static bool WriteProductString(const std::string& name, const std::string& text);
};

}  // namespace kv
