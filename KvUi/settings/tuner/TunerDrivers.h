#pragma once
// The tuner's entry points: apply and restore of every browser and of TCP/IP, and the
// single settings. Message boxes go through the prompt service.
#include <string>

namespace kv {

// Text buffers of the callers hold at most this much (with its NUL).
inline constexpr size_t kTunerTextBytes = 2048;

// Result above 0 on success. `text` receives the report of step codes (string 1135) or
// the message shown.
int ApplyBrowserSettings(bool messages, std::string& text, bool withTcp);
int RestoreBrowserSettings(bool messages, std::string& text, bool withTcp);
bool ApplyPlayAnimationsOff();
bool ApplyScriptErrorSettings();
// Puts the recorded connection settings back, then writes them again with (or
// without) the FTP proxy part.
bool ApplyFtpProxy(bool on);
// The window of the tuner's boxes (unused here: the prompt service owns its boxes)
// and the cached user name.
void SetTunerOwnerWindow(void* window);
void ClearTunerProfileCache();

}  // namespace kv
