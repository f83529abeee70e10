#pragma once
// The library's process-wide state: one object per process that loads the library,
// built at load and destroyed at unload.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kv {

class CPControlPolicy;

class CKvrclntApp {
 public:
  static CKvrclntApp& Get();

  CKvrclntApp();
  ~CKvrclntApp();
  CKvrclntApp(const CKvrclntApp&) = delete;
  CKvrclntApp& operator=(const CKvrclntApp&) = delete;

  // The full path of the process's program (not of this library).
  const std::string& HostProgramPath() const { return hostProgramPath_; }

  // The key below HKEY_LOCAL_MACHINE that settings, notifications and refresh values
  // use: "SOFTWARE\tolvenmarkgate_accel" until a caller names another.
  std::string ProductKeyPath();
  void SetProductKeyPath(std::string path);
  // Sets "Software\<id>" when the id is not empty (and of a sane length).
  void SetProductId(const char* productId);

  // The policy object, created and loaded on first use; the caller holds PolicyLock().
  CPControlPolicy& Policy();
  std::mutex& PolicyLock() { return policyMutex_; }

  // Set once the user interface's hidden window answers its next text request with
  // the program path.
  std::atomic<bool> hookArmed{false};

 private:
  void InitInstance();
  void ExitInstance();

  std::string hostProgramPath_;
  std::mutex keyMutex_;
  std::string productKeyPath_;
  std::mutex policyMutex_;
  std::unique_ptr<CPControlPolicy> policy_;
};

// Runs an export's body; any exception becomes the fallback result.
template <typename R, typename F>
R Guarded(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <typename F>
void GuardedVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace kv
