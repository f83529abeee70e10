/*
 * Creates the hidden message window under the brand's helper name and wakes it from the Qt event
 * loop. A QSocketNotifier watches the window's wait descriptor and calls PumpNow when it turns
 * readable, so the window's handler runs on the thread that owns the loop.
 */
#include "KvUi/shell/KvrNotifier.h"

#include <QObject>
#include <QSocketNotifier>

#include "common/Brand.h"

namespace kv {

std::string KvrNotifier::WindowName() { return GetBrand().GetHelperWindowName(); }

// The message number is registered from the brand's name, so every program that uses the same name
// gets the same number.
uint32_t KvrNotifier::UiMessage() { return MessageChannel::RegisterMessage(GetBrand().GetUiMessageName()); }

Result<std::unique_ptr<KvrNotifier>> KvrNotifier::Create(MessageWindow::Handler handler) {
  const std::string name = WindowName();
  auto window = MessageWindow::Create(name, name, std::move(handler));
  // A failure to create the window is passed on unchanged, and no notifier is made.
  if (!window.ok()) return window.error();
  return std::unique_ptr<KvrNotifier>(new KvrNotifier(std::move(*window)));
}

KvrNotifier::KvrNotifier(std::unique_ptr<MessageWindow> window) : window_(std::move(window)) {
  // notifier_ is declared after window_, so it is destroyed first and stops watching before the
  // descriptor's window goes.
  notifier_ = std::make_unique<QSocketNotifier>(window_->WaitFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { PumpNow(); });
}

KvrNotifier::~KvrNotifier() = default;

// A zero timeout hands over only what is already waiting and never blocks the event loop.
void KvrNotifier::PumpNow() { window_->Pump(std::chrono::milliseconds(0)); }

}  // namespace kv
