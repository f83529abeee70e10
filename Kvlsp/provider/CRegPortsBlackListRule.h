#pragma once
// The black-list rule of the redirector's table: while "\Adv\BL" exists, the listed
// program's connections to every port under "\Adv" go direct.
#include "CRedirectRule.h"
#include "CRegPortsList.h"

namespace kvlsp {

class CRegPortsBlackListRule : public CRedirectRule {
 public:
  static constexpr uint32_t kSerial = 103;

  CRegPortsBlackListRule();
  explicit CRegPortsBlackListRule(std::string advKeyPath);

  bool Matches(std::string_view name, const CSockAddr& to) override;
  bool MatchesPort(uint16_t port) const override { return ports_.Find(port); }
  uint32_t Decide(std::string_view name, const CSockAddr& to) override;

  CRegPortsList& Ports() { return ports_; }

 private:
  mutable CRegPortsList ports_;
};

}  // namespace kvlsp
