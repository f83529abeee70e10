#include "SocketServices.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <mutex>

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

bool Name(SOCKET s, bool peer, sockaddr_in& out) {
  auto ctx = Provider().sockets.Find(s);
  if (!ctx) return false;
  int len = sizeof out;
  int err = 0;
  auto fn = peer ? ctx->provider->table.lpWSPGetPeerName : ctx->provider->table.lpWSPGetSockName;
  if (fn(ctx->lowerSocket, reinterpret_cast<sockaddr*>(&out), &len, &err) != 0) return false;
  return out.sin_family == AF_INET;
}

}  // namespace

bool GetSocketRemoteAddr(SOCKET s, sockaddr_in* addr) {
  return WithContext(s, [&](CSocketContext& c) { *addr = c.remoteAddr; });
}
bool SetSocketRemoteAddr(SOCKET s, const sockaddr_in& addr) {
  return WithContext(s, [&](CSocketContext& c) { c.remoteAddr = addr; });
}
bool GetSocketFlag(SOCKET s, int which, uint8_t* value) {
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

bool PostSocketNotice(SOCKET s, uint32_t value) {
  HWND window = nullptr;
  SOCKET lower = INVALID_SOCKET;
  if (!WithContext(s, [&](CSocketContext& c) {
        window = c.providerWindow;
        lower = c.lowerSocket;
      })) {
    return false;
  }
  if (window != nullptr) {
    static_cast<CAsyncWindow*>(window)->Post(CAsyncWindow::kSetRenotify, static_cast<WPARAM>(lower),
                                             static_cast<LPARAM>(value));
  }
  return true;
}

bool IsSocketEventDriven(SOCKET s) {
  bool driven = false;
  WithContext(s, [&](CSocketContext& c) { driven = c.window != nullptr || c.message != 0 || c.events != 0; });
  return driven;
}

bool IsSocketAsynchronous(SOCKET s) {
  if (IsSocketEventDriven(s)) return true;
  SOCKET lower = s;
  WithContext(s, [&](CSocketContext& c) { lower = c.lowerSocket; });
  const int fl = fcntl(static_cast<int>(lower), F_GETFL);
  return fl != -1 && (fl & O_NONBLOCK) != 0;
}

bool SetSocketPending(SOCKET s, uint32_t count) { return PostSocketNotice(s, count); }

uint16_t GetPeerPort(SOCKET s) {
  sockaddr_in a{};
  return Name(s, true, a) ? ntohs(a.sin_port) : 0;
}
uint16_t GetLocalPort(SOCKET s) {
  sockaddr_in a{};
  return Name(s, false, a) ? ntohs(a.sin_port) : 0;
}
uint32_t GetPeerAddr(SOCKET s) {
  sockaddr_in a{};
  return Name(s, true, a) ? ntohl(a.sin_addr.s_addr) : 0;
}
uint32_t GetLocalAddr(SOCKET s) {
  sockaddr_in a{};
  return Name(s, false, a) ? ntohl(a.sin_addr.s_addr) : 0;
}

}  // namespace kvlsp
