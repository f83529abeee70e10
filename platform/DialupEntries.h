#pragma once
// The dial-up (RAS) phone book and its connections. Linux knows no dial-up entries:
// by default there are none. Tests script them through the environment, read at
// every call:
//   KV_RAS_CONNECTIONS  entries "name|user|state" separated by ';' (state "connected"
//                       or anything else); each is an entry of the phone book, and a
//                       connection when it is connected.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace kv {

struct RasConnection {
  std::string entry;
  std::string user;
  bool connected = false;
};

inline constexpr size_t kMaxRasScriptBytes = 4096;
inline constexpr size_t kMaxRasEntries = 64;

// Parses the scripted text; empty entries are skipped, at most kMaxRasEntries kept.
KV_PLATFORM_API std::vector<RasConnection> ParseRasConnections(std::string_view text);
// The scripted entries (none when KV_RAS_CONNECTIONS is unset or too long).
KV_PLATFORM_API std::vector<RasConnection> ScriptedRasEntries();

}  // namespace kv
