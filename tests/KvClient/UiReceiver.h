#pragma once
// The user interface's hidden window for tests: a window "Kelvarion helper class" of
// the current KV_ROOT that hands out the "KelvarionUiMagic" messages posted to it as
// "KelvarionUiMagic <code> <value>".
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/Brand.h"
#include "platform/MessageChannel.h"

class UiReceiver {
 public:
  UiReceiver() {
    const char* name = kv::GetBrand().GetHelperWindowName();
    magic_ = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
    auto w = kv::MessageWindow::Create(name, name, [this](const kv::WindowMessage& m) -> int64_t {
      std::string text = m.message == magic_ ? "KelvarionUiMagic" : "other";
      got_.push_back(text + " " + std::to_string(m.wparam) + " " + std::to_string(m.lparam));
      return 0;
    });
    if (w) window_ = std::move(*w);
  }

  bool bound() const { return window_ != nullptr; }

  // The next message, or nothing within the time-out.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    if (got_.empty() && window_) window_->Pump(timeout);
    if (got_.empty()) return std::nullopt;
    std::string m = got_.front();
    got_.pop_front();
    return m;
  }

 private:
  uint32_t magic_ = 0;
  std::unique_ptr<kv::MessageWindow> window_;
  std::deque<std::string> got_;
};
