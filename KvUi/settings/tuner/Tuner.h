#pragma once
// The tuner as the settings model calls it.
#include "KvUi/settings/ITuner.h"

namespace kv {

class Tuner : public ITuner {
 public:
  void Prepare() override;
  bool ApplyBrowserSettings(bool messages, bool tcpip, std::string& text) override;
  bool RestoreBrowserSettings(bool messages, bool tcpip, std::string& text) override;
  void ClearProfileCache() override;
  void ClearUserName() override;
  void ApplyScriptErrorSettings() override;
  // The connection settings of the user can be changed (Internet Explorer 5 or later).
  bool CheckConnectionSettings() override;
  void SetFtpProxy(bool on) override;
};

}  // namespace kv
