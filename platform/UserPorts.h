#pragma once
// The pair of listening ports of the calling user's proxy. Users logged in at the same
// time each run a proxy of their own, each on a pair of ports of their own: the pair is
// recorded in the user's own hive (HKEY_CURRENT_USER "SOFTWARE\<product id>" values
// "ProxyPort" and "PassThroughPort", REG_DWORD), kept across logins and upgrades, and
// the proxy, the provider in the user's programs and the browser settings take it from
// there (ProductSettings). The configured pair (HKEY_LOCAL_MACHINE, root's) is the
// first user's.
//
// Claims. Once the machine-wide places are installed, every user's pair is claimed in
// their "ports" folder (MachineStateFolder()/"ports", made by root: sticky, writable by
// the product's group, readable by everybody): one empty file per port, named by the
// port's number, made by the user who claims it, whom the sticky folder lets alone
// remove it. A port whose file is another user's belongs to that user, whether or not
// their proxy runs now.
//
// Taking a pair (Take): the recorded pair stays while no other user claims either of
// its ports; otherwise the configured pair is tried, then the pairs above it (both
// ports one higher at each step), and the first whose ports no other user claims and
// no other user's program listens on (127.0.0.1 or every address; the kernel's socket
// table tells whose) is claimed and recorded. Ports the caller holds or claimed count
// as the caller's. Root runs no proxy and takes nothing; neither does a run whose
// environment sets the ports (KV_PROXY_PORT, KV_PASSTHROUGH_PORT).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

struct PortPair {
  uint16_t proxy = 0;
  uint16_t passThrough = 0;
  friend bool operator==(const PortPair&, const PortPair&) = default;
};

struct TakenPorts {
  PortPair pair;
  // The pair differs from the one the user's programs took before: the recorded one,
  // or the configured one when none was recorded.
  bool changed = false;
  // The pair stands in the claims folder (false without one, or where this user may
  // not claim: then another user may come to choose it too).
  bool claimed = false;
};

class KV_PLATFORM_API UserPorts {
 public:
  // How many pairs above the configured one are tried.
  static constexpr int kMaxSteps = 500;

  // The pair recorded for the calling user; nothing when none (or only half of one,
  // or a value out of range) is recorded.
  static std::optional<PortPair> Recorded();
  // The machine's configured pair (the defaults 6198 and 26199 unless root set others).
  static PortPair Configured();
  // The claims folder when the machine-wide places have one; empty otherwise.
  static std::filesystem::path ClaimsFolder();

  // The calling user's pair, taken and recorded as above. Root, and a run whose
  // environment sets the ports, get the pair ProductSettings gives, unchanged.
  static Result<TakenPorts> Take();

  // The choice itself, for the calling user: the recorded pair or a new one, claimed in
  // `claims` (empty: none). Nothing is recorded. address_in_use when no pair is free.
  static Result<TakenPorts> Choose(PortPair configured, std::optional<PortPair> recorded,
                                   const std::filesystem::path& claims);
};

}  // namespace kv
