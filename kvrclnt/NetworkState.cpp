/*
 * Reads the machine's connection state from the environment when tests script it. Otherwise it
 * reads the interface list, caches it and reads it again only after a netlink change notice or,
 * without notices, once the rescan interval has passed. Dial-up entries come from
 * ScriptedRasEntries, and the automatic dial succeeds only when the environment says so.
 */
#include "kvrclnt/NetworkState.h"

#include "common/NetlinkWatch.h"
#include "platform/Clock.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace kv {
namespace {

// A value longer than kMaxScriptBytes counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && std::string_view(v).size() <= NetworkState::kMaxScriptBytes) ? v : nullptr;
}

// Keeps empty parts: "lan+" gives "lan" and "", and the empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Counts each entry for an up, non-loopback interface with an IPv4 or IPv6 address: a name
// starting with "ppp" sets modem, and any other name sets lan. A failed getifaddrs gives the
// all-false state.
ConnectionState FromInterfaces() {
  ConnectionState s;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return s;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    if (std::string_view(a->ifa_name).starts_with("ppp")) {
      s.modem = true;
    } else {
      s.lan = true;
    }
  }
  freeifaddrs(list);
  s.connected = s.lan || s.modem;
  return s;
}

}  // namespace

// Unknown parts, "none" among them, set nothing, so "none" reads as not connected.
ConnectionState NetworkState::ParseState(const std::string& text) {
  ConnectionState s;
  for (std::string_view part : Split(text, '+')) {
    if (part == "lan") s.lan = true;
    if (part == "modem") s.modem = true;
  }
  s.connected = s.lan || s.modem;
  return s;
}

std::vector<RasConnection> NetworkState::ParseRas(const std::string& text) { return ParseRasConnections(text); }

ConnectionState NetworkState::Current() {
  if (const char* v = Env("KV_NET_STATE")) return ParseState(v);
  // The proxy asks on every pass; the interface list is read again only when the
  // kernel said something changed (without its notices, at most once per interval).
  static std::mutex mu;
  static ConnectionState last;
  static std::optional<uint64_t> read_at;
  static NetlinkWatch* const watch = new NetlinkWatch();  // for the life of the process
  std::lock_guard<std::mutex> lock(mu);
  const uint64_t now = MonotonicMs();
  // When notices work, they alone decide; without them, a reading older than kInterfaceRescanMs,
  // or one stamped later than now, is taken again.
  const bool changed = watch->ok() ? watch->Changed() : (!read_at || now - *read_at >= kInterfaceRescanMs || now < *read_at);
  if (!read_at || changed) {
    last = FromInterfaces();
    read_at = now;
  }
  return last;
}

std::vector<RasConnection> NetworkState::RasConnections() {
  return ScriptedRasEntries();
}

bool NetworkState::AutodialForceOnline() {
  const char* v = Env("KV_AUTODIAL");
  return v && std::string_view(v) == "ok";
}

}  // namespace kv
