/*
 * Holds the process's host program path and product key path and owns the lazily built policy; the
 * key path has its own mutex, while the policy relies on callers taking PolicyLock.
 */
#include "kvrclnt/CKvrclntApp.h"

#include <cstring>

#include "kvrclnt/CPControlPolicy.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

// Longest product id taken from a caller.
constexpr size_t kMaxProductIdBytes = 200;

}  // namespace

CKvrclntApp& CKvrclntApp::Get() {
  // A function-local static: built on the first Get, once even with concurrent first calls, and
  // destroyed at exit.
  static CKvrclntApp app;
  return app;
}

CKvrclntApp::CKvrclntApp() { InitInstance(); }

CKvrclntApp::~CKvrclntApp() { ExitInstance(); }

void CKvrclntApp::InitInstance() {
  try {
    hostProgramPath_ = ProgramPath().string();
  } catch (...) {
    hostProgramPath_.clear();
  }
  productKeyPath_ = kv::ProductKeyPath();
}

void CKvrclntApp::ExitInstance() {
  std::lock_guard<std::mutex> lock(policyMutex_);
  policy_.reset();
}

std::string CKvrclntApp::ProductKeyPath() {
  std::lock_guard<std::mutex> lock(keyMutex_);
  return productKeyPath_;
}

void CKvrclntApp::SetProductKeyPath(std::string path) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  productKeyPath_ = std::move(path);
}

void CKvrclntApp::SetProductId(const char* productId) {
  if (!productId || productId[0] == '\0') return;
  // Scanning at most one byte past the limit tells an id of exactly the limit from a longer one
  // without reading further.
  size_t n = ::strnlen(productId, kMaxProductIdBytes + 1);
  if (n > kMaxProductIdBytes) return;
  SetProductKeyPath("Software\\" + std::string(productId, n));
}

CPControlPolicy& CKvrclntApp::Policy() {
  if (!policy_) {
    policy_ = std::make_unique<CPControlPolicy>();
    policy_->Reload(nullptr);
  }
  return *policy_;
}

}  // namespace kv
