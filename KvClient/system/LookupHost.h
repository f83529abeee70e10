#pragma once
// The proxy's host-name lookup: up to four IPv4 addresses of a name (its IPv6
// addresses only for a name that has no IPv4 one).
#include <cstdint>

#include "platform/NetSocket.h"

inline constexpr int kMaxLookupAddresses = 4;

// Looks the name up (blocking: callers that must not wait run it on a worker thread).
// On success fills up to four addresses (network byte order, as the Winsock address
// list holds them) into the 16-byte array, zeroed first, stopping at the first zero
// address, and returns true. On failure error is the Winsock code of the failure, or
// 10 when there is none.
bool LookupHost(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error);

// The same for IPv6 addresses (all zero for the unused ones); 11004 when the name has
// no IPv6 address.
bool LookupHost6(const char* name, kv::net::Address6 addresses[kMaxLookupAddresses], int& error);
