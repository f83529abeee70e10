#pragma once
// Who owns a TCP socket of this machine, from the kernel's socket table: the user that
// made the socket at the other end of a loopback connection, or the one that listens on
// a port. The table is the network namespace's own; it is asked through sock_diag
// (NETLINK_SOCK_DIAG, one exact look-up) and, where that is not available, read from
// /proc/net/tcp and /proc/net/tcp6 (an IPv6 socket on a v4-mapped address counts for
// its IPv4 address).
#include <sys/types.h>

#include <chrono>

#include "platform/Export.h"
#include "platform/NetSocket.h"
#include "platform/Result.h"

namespace kv::net {

enum class SocketTable {
  kAny,       // sock_diag, else the /proc files
  kSockDiag,  // sock_diag only
  kProcNet,   // the /proc files only
};

// How long the kernel's answer over sock_diag may take.
inline constexpr std::chrono::milliseconds kSocketTableWait{2000};

// The owner of the socket whose own end is `local` and whose other end is `remote`;
// with `remote` 0.0.0.0:0 the owner of the listener that takes connections for `local`
// (one bound to that address or to every address). No such socket: no_such_file_or_directory.
KV_PLATFORM_API Result<uid_t> SocketOwner(const Endpoint& local, const Endpoint& remote,
                                          SocketTable table = SocketTable::kAny);

// The owner of the program at the other end of `connection`, an accepted or connected
// IPv4 TCP socket whose peer is on this machine.
KV_PLATFORM_API Result<uid_t> PeerOwner(SocketHandle connection, SocketTable table = SocketTable::kAny);

// The owner of what listens on `port` of 127.0.0.1 (or of every address).
KV_PLATFORM_API Result<uid_t> ListenerOwner(uint16_t port, SocketTable table = SocketTable::kAny);

}  // namespace kv::net
