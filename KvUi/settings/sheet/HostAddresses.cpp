/*
 * Resolves a host name to its address text after a fixed pause, and searches text for a substring
 * while ignoring letter case.
 */
#include "KvUi/settings/sheet/HostAddresses.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "KvUi/shell/CUiApp.h"

namespace kv {

std::string ResolveHostAddresses(const std::string& host, std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
  return CUiApp::ResolveHostAddresses(host, CUiApp::kResolveTimeout);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  // Each character goes through unsigned char, since std::toupper is undefined for negative char
  // values.
  auto upper = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), upper) != text.end();
}

}  // namespace kv
