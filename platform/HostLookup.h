#pragma once
// Host-name lookup (getaddrinfo) for IPv4 addresses. A lookup may take as long as the
// system's resolver takes; callers that must not wait run it on a thread of their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/NetSocket.h"
#include "platform/Result.h"
#include "platform/SocketError.h"

namespace kv::net {

// Longest name looked up: a DNS name has at most 253 characters (255 with the dot
// and the terminator).
inline constexpr size_t kMaxHostNameLength = 255;

// The IPv4 addresses of a name, in the resolver's order, each once (host byte order).
// A dotted address gives itself. The empty name is this machine's own name.
// Failures are Winsock codes: 11001 no such host, 11002 try again later, 11003 the
// lookup failed for good, 11004 the name has no IPv4 address; a name that is too long
// or holds a NUL byte is WSAEINVAL (10022) and never reaches the resolver.
KV_PLATFORM_API Result<std::vector<uint32_t>> LookupHost(std::string_view name);

// The IPv6 addresses of a name, as LookupHost (11004: the name has no IPv6 address).
KV_PLATFORM_API Result<std::vector<Address6>> LookupHost6(std::string_view name);

// This machine's host name (gethostname).
KV_PLATFORM_API Result<std::string> LocalHostName();

}  // namespace kv::net
