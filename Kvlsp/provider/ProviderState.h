#pragma once
// The provider's process-wide state: one per process, made at the first start and
// never destroyed (nothing is freed at process exit).
#include <atomic>
#include <memory>
#include <mutex>

#include "CProviderCatalog.h"
#include "CSocketContext.h"
#include "Kvlsp/include/WinsockSpi.h"
#include "Kvlsp/support/CDll.h"

namespace kvlsp {

// The buffer hook between the program's buffers and the lower provider's: here the
// program's buffers go through unchanged.
struct DBUFFERMANAGER {
  int AllocBuffer(WSABUF* in, DWORD count, WSABUF** out, DWORD* outCount) {
    *out = in;
    *outCount = count;
    return 0;
  }
  void FreeBuffer(WSABUF*, DWORD) {}
  int CopyBuffer(WSABUF*, DWORD, WSABUF*, DWORD) { return 0; }
};

struct ProviderState {
  std::recursive_mutex lock;  // start-up, clean-up, creation of the window and manager
  int startCount = 0;
  bool upcallsSaved = false;
  WSPUPCALLTABLE upcalls{};  // the first start's copy, fixed afterwards
  LPWPUCOMPLETEOVERLAPPEDREQUEST completeOverlapped = nullptr;
  std::unique_ptr<CProviderCatalog> catalog;
  std::unique_ptr<DBUFFERMANAGER> buffers;
  CSocketTable sockets;
  // Calls of the procedures under way; the last clean-up waits for them.
  std::atomic<int> callsInProgress{0};
  // The debug-trace library, looked up beside the provider and never called.
  std::unique_ptr<CDll> traceDll;
  void* preApiNotify = nullptr;
  void* postApiNotify = nullptr;
};

ProviderState& Provider();

// The lower provider inside a call that may block, for WSPCancelBlockingCall.
CNextProvider*& BlockingProvider();

// Counts a procedure call for the clean-up's wait.
class CallGuard {
 public:
  CallGuard() { Provider().callsInProgress.fetch_add(1, std::memory_order_acq_rel); }
  ~CallGuard() { Provider().callsInProgress.fetch_sub(1, std::memory_order_acq_rel); }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// Sets the blocking-provider slot for the life of a lower call.
class BlockingScope {
 public:
  explicit BlockingScope(CNextProvider* p) : saved_(BlockingProvider()) { BlockingProvider() = p; }
  ~BlockingScope() { BlockingProvider() = saved_; }

 private:
  CNextProvider* saved_;
};

// The DLL attach: once per process, before the first start.
void Attach();

}  // namespace kvlsp
