#pragma once
// Where the library learns how the machine is connected: the connected state and its
// kind, the dial-up (RAS) connections, and whether an automatic dial can bring a
// connection up.
//
// Linux knows no dial-up entries: by default there are none and an automatic dial
// fails; the machine counts as connected while a non-loopback interface is up with an
// address (kind 2 for a ppp interface, else 1); the interfaces are listed again when
// the kernel's netlink notices say they changed. Tests script all three through the
// environment, read at every call:
//   KV_NET_STATE      "none", "lan", "modem" or "lan+modem"
//   KV_RAS_CONNECTIONS  entries "name|user|state" separated by ';' (state
//                     "connected" or anything else)
//   KV_AUTODIAL       "ok" makes the automatic dial succeed
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DialupEntries.h"

namespace kv {

struct ConnectionState {
  bool connected = false;
  bool lan = false;
  bool modem = false;
  // 2 modem (also when a LAN is up too), 1 LAN, 0 none.
  int Kind() const { return modem ? 2 : (lan ? 1 : 0); }
};

class NetworkState {
 public:
  static constexpr size_t kMaxScriptBytes = 4096;
  static constexpr size_t kMaxRasConnections = kMaxRasEntries;
  // How old a reading of the interface list may be when no netlink notices come.
  static constexpr uint64_t kInterfaceRescanMs = 1000;

  static ConnectionState Current();
  // In the order enumerated.
  static std::vector<RasConnection> RasConnections();
  static bool AutodialForceOnline();

  // The parsers of the scripted values (exposed for tests).
  static ConnectionState ParseState(const std::string& text);
  static std::vector<RasConnection> ParseRas(const std::string& text);
};

}  // namespace kv
