#pragma once
// The browser and network tuner as the model uses it. The tuner's own library
// implements it; the model holds a pointer that may be null (every step is then
// skipped and a browser step counts as failed).
#include <string>

namespace kv {

class ITuner {
 public:
  virtual ~ITuner() = default;
  // Remembers the main window and builds the cached list of user profiles.
  virtual void Prepare() = 0;
  // Points the browsers at the proxy (messages: show message boxes; tcpip: also the
  // TCP/IP step). Failures are described in `text`. True on success.
  virtual bool ApplyBrowserSettings(bool messages, bool tcpip, std::string& text) = 0;
  // Puts the browsers' own settings back.
  virtual bool RestoreBrowserSettings(bool messages, bool tcpip, std::string& text) = 0;
  virtual void ClearProfileCache() = 0;
  virtual void ClearUserName() = 0;
  // Internet Explorer's script-error settings.
  virtual void ApplyScriptErrorSettings() = 0;
  // True when the per-user connection settings can be changed (the FTP proxy step's check).
  virtual bool CheckConnectionSettings() = 0;
  // The FTP proxy step.
  virtual void SetFtpProxy(bool on) = 0;
};

}  // namespace kv
