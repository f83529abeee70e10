#pragma once
// Host-name answers for the user interface's helpers, and a text search without case.
#include <chrono>
#include <string>
#include <string_view>

namespace kv {

// The pause before the lookup.
inline constexpr std::chrono::milliseconds kResolvePause{200};

// Waits `pause`, then resolves `host` to its IPv4 addresses, each written as "%lu;" of
// the address's bytes read as a number of this machine (127.0.0.1 gives "16777343;"),
// which is how libkvrclnt's GetTrueHostByName reads them back. A failed lookup gives an
// empty text. The text is the caller's.
std::string ResolveHostAddresses(const std::string& host, std::chrono::milliseconds pause = kResolvePause);

// True when `part` occurs in `text`, both compared in upper case.
bool ContainsNoCase(std::string_view text, std::string_view part);

}  // namespace kv
