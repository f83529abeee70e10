/*
 * Adapts ITuner calls to the tuner's free functions. The apply and restore wrappers treat any
 * positive result, 1 or 257, as success.
 */
#include "KvUi/settings/tuner/Tuner.h"

#include "KvUi/settings/tuner/TunerDrivers.h"
#include "KvUi/settings/tuner/TunerSystem.h"

namespace kv {

// SetTunerOwnerWindow ignores the window, so this only caches the user name.
void Tuner::Prepare() { SetTunerOwnerWindow(nullptr); }
bool Tuner::ApplyBrowserSettings(bool messages, bool tcpip, std::string& text) {
  return kv::ApplyBrowserSettings(messages, text, tcpip) > 0;
}
bool Tuner::RestoreBrowserSettings(bool messages, bool tcpip, std::string& text) {
  return kv::RestoreBrowserSettings(messages, text, tcpip) > 0;
}
void Tuner::ClearProfileCache() { ClearTunerProfileCache(); }
// Uses the same cache clear as ClearProfileCache.
void Tuner::ClearUserName() { ClearTunerProfileCache(); }
void Tuner::ApplyScriptErrorSettings() { kv::ApplyScriptErrorSettings(); }
bool Tuner::CheckConnectionSettings() { return GetIEVersion() >= 5; }
void Tuner::SetFtpProxy(bool on) { ApplyFtpProxy(on); }

}  // namespace kv
