#pragma once
// What the rules read and keep per socket, by the provider's handle. Each returns
// false when the handle is unknown.
#include <netinet/in.h>

#include <cstdint>

#include "Kvlsp/include/WinsockSpi.h"
#include "RuleServices.h"

namespace kvlsp {

bool GetSocketRemoteAddr(SOCKET s, sockaddr_in* addr);
bool SetSocketRemoteAddr(SOCKET s, const sockaddr_in& addr);
// The destination as the rules see it (0.0.0.0:0 when none was stored or the handle is
// unknown).
CSockAddr GetSocketDestination(SOCKET s);
bool SetSocketDestination(SOCKET s, const CSockAddr& to);
bool GetSocketFlag(SOCKET s, int which, uint8_t* value);
bool SetSocketFlag(SOCKET s, int which, uint8_t value);
bool GetSocketValue(SOCKET s, int32_t* value);
bool SetSocketValue(SOCKET s, int32_t value);
// The socket's type as it was made (SOCK_STREAM ...); the system's answer for a socket
// the provider does not know; 0 when neither tells.
int GetSocketType(SOCKET s);
// The firewall's decision for the socket (-1 until it is made).
bool GetSocketFirewallRule(SOCKET s, int32_t* rule);
bool SetSocketFirewallRule(SOCKET s, int32_t rule);
// Sets the socket's re-notify value in the provider window (0 drops it).
bool PostSocketNotice(SOCKET s, uint32_t value);
// True when the program asked for notices by window or event.
bool IsSocketEventDriven(SOCKET s);
// Event-driven, or the descriptor is non-blocking: the program waits for readiness
// rather than inside its receive call.
bool IsSocketAsynchronous(SOCKET s);
// Records the count of bytes still pending for the program; a socket with a notice
// window gets the provider's read notice for it.
bool SetSocketPending(SOCKET s, uint32_t count);

// Host byte order; 0 when the call fails.
uint16_t GetPeerPort(SOCKET s);
uint16_t GetLocalPort(SOCKET s);
uint32_t GetPeerAddr(SOCKET s);
uint32_t GetLocalAddr(SOCKET s);

}  // namespace kvlsp
