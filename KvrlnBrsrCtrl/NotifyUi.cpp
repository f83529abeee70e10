/*
 * Delivers the user interface's registered message to the helper window, which is found by the
 * brand's helper-window name used as both class and title. The message is sent with a timeout,
 * posted, or broadcast, depending on `send` and on whether that window exists.
 */
#include "KvrlnBrsrCtrl/NotifyUi.h"

#include "common/Brand.h"
#include "platform/MessageChannel.h"

namespace kv::addin {

namespace {
constexpr std::chrono::milliseconds kSendTimeout{5000};
}

void NotifyUiFromAddin(int64_t wParam, int64_t lParam, bool send) {
  // Registered once, on the first call, as a function-local static.
  static const uint32_t message = MessageChannel::RegisterMessage(GetBrand().GetUiMessageName());
  const char* name = GetBrand().GetHelperWindowName();
  auto window = MessageChannel::FindWindow(name, name);
  if (send) {
    // A send with no window found is dropped, and the result of a send is ignored.
    if (window) (void)MessageChannel::Send(*window, message, wParam, lParam, kSendTimeout);
    return;
  }
  if (window) {
    (void)MessageChannel::Post(*window, message, wParam, lParam);
  } else {
    (void)MessageChannel::Broadcast(message, wParam, lParam);
  }
}

}  // namespace kv::addin
