#pragma once
// The small rules of the redirector's table: private and loopback destinations go
// direct (110), the online service's client port goes to the proxy (109), FTP
// connections are labelled (105), and the default rule lets everything else go direct.
#include <vector>

#include "CRedirectRule.h"

namespace kvlsp {

struct CMaskedIPAddr {
  uint32_t address = 0;  // host order
  uint32_t mask = 0xFFFFFFFF;
};

class CMaskedIPAddrList {
 public:
  void Add(const CMaskedIPAddr& entry) { entries_.push_back(entry); }
  bool Contains(uint32_t hostOrder) const {
    for (const auto& e : entries_) {
      if ((hostOrder & e.mask) == (e.address & e.mask)) return true;
    }
    return false;
  }

 private:
  std::vector<CMaskedIPAddr> entries_;
};

class CLocalNetConnectRule : public CRedirectRule {
 public:
  static constexpr uint32_t kSerial = 110;
  CLocalNetConnectRule();
  bool Matches(std::string_view name, const CSockAddr& to) override;

 private:
  CMaskedIPAddrList addresses_;
};

class CAOLRedirectRule : public CRedirectRule {
 public:
  static constexpr uint32_t kSerial = 109;
  static constexpr uint16_t kPort = 11527;
  CAOLRedirectRule();
  bool Matches(std::string_view name, const CSockAddr& to) override;
};

class CSimpleFtpRule : public CRedirectRule {
 public:
  CSimpleFtpRule();
  bool BuildPreamble(const CSockAddr& to, std::string* out) const override;
};

class CDirectConnectRule : public CRedirectRule {
 public:
  CDirectConnectRule() { SetDirect(); }
  bool Matches(std::string_view, const CSockAddr&) override { return true; }
};

}  // namespace kvlsp
