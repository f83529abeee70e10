/*
 * Holds the process-wide layer stack and builds it once. Instance creates the object under a lock
 * on first use. Setup pushes the redirector, the firewall and then the mail-check layer, each push
 * going above the last. Shutdown only asks the async window to quit.
 */
#include "CIPEnvmt.h"

#include <atomic>
#include <mutex>
#include <new>

#include "CAsyncWindow.h"
#include "Kvlsp/mail/CAvCheckLayer.h"
#include "CFirewall.h"
#include "CRedirector.h"
#include "Kvlsp/support/CCriticalSection.h"

CIPEnvmt& CIPEnvmt::Instance() {
  // Double-checked creation: the acquire load skips the lock once the instance is published.
  static CEventLock createLock;
  static std::atomic<CIPEnvmt*> instance{nullptr};
  CIPEnvmt* env = instance.load(std::memory_order_acquire);
  if (env == nullptr) {
    std::lock_guard<CEventLock> l(createLock);
    env = instance.load(std::memory_order_relaxed);
    if (env == nullptr) {
      env = new CIPEnvmt();
      instance.store(env, std::memory_order_release);
    }
  }
  return *env;
}

void CIPEnvmt::Setup(const void* module) {
  if (setUp_) return;
  setUp_ = true;
  module_ = module;
  try {
    auto redirector = std::make_unique<CRedirector>();
    redirector_ = redirector.get();
    // The first push is the lowest layer above the bottom, so the redirector sits just over
    // CWSPBase.
    Push(std::move(redirector));
  } catch (const std::bad_alloc&) {
  }
  try {
    Push(std::make_unique<CFirewall>(module, 0));
  } catch (const std::bad_alloc&) {
  }
  try {
    Push(std::make_unique<CAvCheckLayer>());
  } catch (const std::bad_alloc&) {
  }
}

// Posts quit to the async window only when its thread is running.
void CIPEnvmt::Shutdown() { kvlsp::CAsyncWindow::PostQuitIfExists(); }
