#pragma once
// What the provider keeps per socket, and the table of sockets by handle. The handle
// is the kernel descriptor (the lower provider's, registered with
// WPUModifyIFSHandle). A lookup holds its context until the caller lets go, so a
// socket closed on another thread is never freed under a call.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "CNextProvider.h"
#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

struct CSocketContext {
  std::shared_ptr<CNextProvider> provider;
  SOCKET lowerSocket = INVALID_SOCKET;
  DWORD catalogId = 0;
  SOCKET handle = INVALID_SOCKET;
  // The next provider is the base provider of the socket's chain.
  bool nextIsBase = false;
  // SOCK_STREAM, SOCK_DGRAM ... as the socket was made (0: not known).
  int type = 0;

  // Asynchronous select, under `lock`.
  std::mutex lock;
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  HWND providerWindow = nullptr;

  // For the rules, under `lock`: the destination the program gave (IPv4 or IPv6).
  sockaddr_storage remoteAddr{};
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  int32_t value = -1;
  // The firewall's rule for the socket, decided at its first call (-1: not yet).
  int32_t firewallRule = -1;
};

using SocketContextPtr = std::shared_ptr<CSocketContext>;

class CSocketTable {
 public:
  // Files the context under its handle; a stale entry of a reused number is replaced.
  void Insert(const SocketContextPtr& context);
  SocketContextPtr Find(SOCKET handle) const;
  SocketContextPtr FindByLower(SOCKET lower) const;
  // Removes the handle's entry only when it is still this context.
  bool Remove(const SocketContextPtr& context);
  std::vector<SocketContextPtr> TakeAll();
  size_t Size() const;
  // Held across fork, so that a child never finds the table locked by a thread it
  // does not have.
  void LockForFork() { lock_.lock(); }
  void UnlockAfterFork() { lock_.unlock(); }
  // In the child a write-locked rwlock cannot be unlocked (its owner's thread id is
  // gone): it starts afresh.
  void ResetInChild() { new (&lock_) std::shared_mutex(); }

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<SOCKET, SocketContextPtr> contexts_;
};

}  // namespace kvlsp
