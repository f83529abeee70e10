#pragma once
// The user interface's hidden window: class and title "Kelvarion helper class", the
// target of the registered message "KelvarionUiMagic" of every other program. Its
// messages are handed to the handler from the Qt event loop (a socket notifier on the
// window's wait descriptor), on the main thread; a sender that waits gets the handler's
// answer once it has returned.
#include <memory>
#include <string>

#include "platform/MessageChannel.h"
#include "platform/Result.h"

class QSocketNotifier;

namespace kv {

class KvrNotifier {
 public:
  static Result<std::unique_ptr<KvrNotifier>> Create(MessageWindow::Handler handler);
  ~KvrNotifier();

  const WindowId& id() const { return window_->id(); }
  MessageWindow& window() { return *window_; }
  // Hands what waits to the handler now (also runs from the event loop by itself).
  void PumpNow();

  static std::string WindowName();
  static uint32_t UiMessage();

 private:
  explicit KvrNotifier(std::unique_ptr<MessageWindow> window);
  std::unique_ptr<MessageWindow> window_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kv
