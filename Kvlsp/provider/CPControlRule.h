#pragma once
// The parental-control rule of the redirector's table. While parental control is on
// and the product is enabled for the user, every program's web connections (port 80)
// go through the local proxy, whose filters apply the policy. When the parental-control
// store has been tampered with (its digest does not match, or it is missing), every
// non-local connection of every program but the proxy is refused with 10013.
//
// The settings are read at most every kViewMs on the product's clock; the view is one
// snapshot, replaced whole.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "CRedirectRule.h"

namespace kvlsp {

class CPControlRule : public CRedirectRule {
 public:
  static constexpr uint32_t kSerial = 107;
  static constexpr uint64_t kViewMs = 10000;

  struct View {
    bool read = false;
    uint64_t readAt = 0;  // monotonic ms of the product's clock
    bool pcOn = false;
    bool productOn = false;
    bool storeIntact = true;
  };

  CPControlRule();

  bool Matches(std::string_view name, const CSockAddr& to) override;
  // Not enabled for the user: no; parental control on: yes; else while the rule's
  // event exists.
  bool ShouldRedirect(std::string_view name, const CSockAddr& to) const override;
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;

  // The view, read again first when it is older than kViewMs.
  View CurrentView() const;
  // Reads the settings now; `previous` gives what a missing value keeps.
  static View ReadSettings(const View& previous);

  void LockForFork() override {
    CRedirectRule::LockForFork();
    viewLock_.lock();
  }
  void UnlockAfterFork() override {
    viewLock_.unlock();
    CRedirectRule::UnlockAfterFork();
  }

 private:
  // Neither 127.0.0.1 nor on an own subnet, and not the proxy itself.
  bool IsCuttable(std::string_view name, const CSockAddr& to) const;

  mutable std::mutex viewLock_;
  mutable View view_;
};

}  // namespace kvlsp
