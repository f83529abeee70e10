/*
 * Reads and writes the fields the rules keep per socket in the provider's socket table, and asks
 * the lower provider for a socket's names. WithContext finds the socket's context, holds its mutex
 * while the lambda runs, and reports whether the socket was found, so a setter on an unknown
 * socket returns false and changes nothing. Name calls the lower provider's peer or local name
 * procedure on the lower socket; the port and address getters turn a failure into 0.
 */
#include "SocketServices.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "CAsyncWindow.h"
#include "ProviderState.h"

namespace kvlsp {

namespace {

template <typename F>
bool WithContext(SOCKET s, F&& f) {
  auto ctx = Provider().sockets.Find(s);
  if (!ctx) return false;
  std::lock_guard<std::mutex> l(ctx->lock);
  f(*ctx);
  return true;
}

std::optional<CSockAddr> Name(SOCKET s, bool peer) {
  auto ctx = Provider().sockets.Find(s);
  if (!ctx) return std::nullopt;
  sockaddr_storage out{};
  int len = sizeof out;
  int err = 0;
  auto fn = peer ? ctx->provider->table.lpWSPGetPeerName : ctx->provider->table.lpWSPGetSockName;
  // Asked of the lower socket through the lower provider's table; a failure or another family than
  // AF_INET or AF_INET6 gives nullopt.
  if (fn(ctx->lowerSocket, reinterpret_cast<sockaddr*>(&out), &len, &err) != 0) return std::nullopt;
  return CSockAddr::From(reinterpret_cast<const sockaddr*>(&out), len);
}

}  // namespace

bool GetSocketRemoteAddr(SOCKET s, sockaddr_in* addr) {
  return WithContext(s, [&](CSocketContext& c) {
    *addr = sockaddr_in{};
    // Only an IPv4 destination is copied; an IPv6 one leaves *addr zeroed, yet the result is true.
    if (c.remoteAddr.ss_family == AF_INET) std::memcpy(addr, &c.remoteAddr, sizeof *addr);
  });
}
bool SetSocketRemoteAddr(SOCKET s, const sockaddr_in& addr) {
  return WithContext(s, [&](CSocketContext& c) {
    // The whole storage is cleared first, so no bytes of an earlier, longer IPv6 address remain
    // behind the IPv4 one.
    c.remoteAddr = sockaddr_storage{};
    std::memcpy(&c.remoteAddr, &addr, sizeof addr);
  });
}
CSockAddr GetSocketDestination(SOCKET s) {
  std::optional<CSockAddr> to;
  WithContext(s, [&](CSocketContext& c) {
    // From decides by the stored family, so a destination never set (family 0) gives nullopt.
    to = CSockAddr::From(reinterpret_cast<const sockaddr*>(&c.remoteAddr), sizeof c.remoteAddr);
  });
  return to ? *to : CSockAddr(sockaddr_in{});
}
bool SetSocketDestination(SOCKET s, const CSockAddr& to) {
  if (to.IsV4()) return SetSocketRemoteAddr(s, to.V4());
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(to.Port());
  a.sin6_addr = to.Address6();
  return WithContext(s, [&](CSocketContext& c) {
    c.remoteAddr = sockaddr_storage{};
    std::memcpy(&c.remoteAddr, &a, sizeof a);
  });
}
bool GetSocketFlag(SOCKET s, int which, uint8_t* value) {
  // `which` 0 selects flag1; any other value selects flag2.
  return WithContext(s, [&](CSocketContext& c) { *value = which == 0 ? c.flag1 : c.flag2; });
}
bool SetSocketFlag(SOCKET s, int which, uint8_t value) {
  return WithContext(s, [&](CSocketContext& c) { (which == 0 ? c.flag1 : c.flag2) = value; });
}
bool GetSocketValue(SOCKET s, int32_t* value) {
  return WithContext(s, [&](CSocketContext& c) { *value = c.value; });
}
bool SetSocketValue(SOCKET s, int32_t value) {
  return WithContext(s, [&](CSocketContext& c) { c.value = value; });
}
int GetSocketType(SOCKET s) {
  int type = 0;
  // An unknown socket or a stored type of 0 falls back to SO_TYPE of s itself; a failed getsockopt
  // gives 0.
  if (WithContext(s, [&](CSocketContext& c) { type = c.type; }) && type != 0) return type;
  socklen_t len = sizeof type;
  return ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : 0;
}

bool GetSocketFirewallRule(SOCKET s, int32_t* rule) {
  return WithContext(s, [&](CSocketContext& c) { *rule = c.firewallRule; });
}
bool SetSocketFirewallRule(SOCKET s, int32_t rule) {
  return WithContext(s, [&](CSocketContext& c) { c.firewallRule = rule; });
}

bool PostSocketNotice(SOCKET s, uint32_t value) {
  HWND window = nullptr;
  SOCKET lower = INVALID_SOCKET;
  // The values are copied under the context's lock, so the window is posted to after that lock is
  // released.
  if (!WithContext(s, [&](CSocketContext& c) {
        window = c.providerWindow;
        lower = c.lowerSocket;
      })) {
    return false;
  }
  if (window != nullptr) {
    // The stored window is used as a CAsyncWindow; without one nothing is posted, yet a known
    // socket still answers true.
    static_cast<CAsyncWindow*>(window)->Post(CAsyncWindow::kSetRenotify, static_cast<WPARAM>(lower),
                                             static_cast<LPARAM>(value));
  }
  return true;
}

bool IsSocketEventDriven(SOCKET s) {
  bool driven = false;
  // Any one of window, message or event mask set is enough; an unknown socket is not event driven.
  WithContext(s, [&](CSocketContext& c) { driven = c.window != nullptr || c.message != 0 || c.events != 0; });
  return driven;
}

bool IsSocketAsynchronous(SOCKET s) {
  if (IsSocketEventDriven(s)) return true;
  SOCKET lower = s;
  // An unknown socket keeps s itself, whose flags fcntl then reads; a failed fcntl answers false.
  WithContext(s, [&](CSocketContext& c) { lower = c.lowerSocket; });
  const int fl = fcntl(static_cast<int>(lower), F_GETFL);
  return fl != -1 && (fl & O_NONBLOCK) != 0;
}

bool SetSocketPending(SOCKET s, uint32_t count) { return PostSocketNotice(s, count); }

uint16_t GetPeerPort(SOCKET s) {
  auto a = Name(s, true);
  return a ? a->Port() : 0;
}
uint16_t GetLocalPort(SOCKET s) {
  auto a = Name(s, false);
  return a ? a->Port() : 0;
}
uint32_t GetPeerAddr(SOCKET s) {
  auto a = Name(s, true);
  // An IPv6 peer gives 0, as Address() does for it.
  return a ? a->Address() : 0;
}
uint32_t GetLocalAddr(SOCKET s) {
  auto a = Name(s, false);
  return a ? a->Address() : 0;
}

}  // namespace kvlsp
